/*
 * Moves the native title-bar buttons to their inset and keeps them there. Initialisation applies
 * the layout by moving the buttons inside their group, records where the close button ends up in
 * the container, and registers a resize observer that brings it back to that place by moving the
 * whole group. These steps share one walk from the close button up through its superviews, which
 * gives a separate error code for each missing link. The refresh works apart from this, through
 * resize requests to the shell, and ends by scheduling a layout pass.
 */
#include "plugins/windows/titlebar.hpp"

#include "libs/log-setup/log.hpp"

namespace orvia::windows::titlebar {

namespace {

constexpr const char* LOG_TARGET = "windows::ext";
constexpr double BUTTON_INSET_X = 28;
constexpr double TITLEBAR_EXTRA_HEIGHT = 32;

// The result of one walk up the title bar. The identifiers belong to these views, so both travel
// together; miniaturize and zoom stay empty when the walk was not asked for them.
struct ViewChain {
    std::shared_ptr<TitlebarViews> views;
    ViewId close = 0;
    std::optional<ViewId> miniaturize;
    std::optional<ViewId> zoom;
    ViewId group = 0;
    ViewId container = 0;
};

// Turns a null window into an error, so callers that get past it may dereference the views.
Result<std::shared_ptr<TitlebarViews>> native_views(const TitlebarWindow& window) {
    auto views = ORVIA_TRY(window.native_window());
    if (!views) return fail(NS_WINDOW_UNAVAILABLE);
    return views;
}

// Close button, [miniaturise and zoom,] button group, container; stops at the first missing.
Result<ViewChain> look_up_chain(const TitlebarWindow& window, bool with_all_buttons) {
    ViewChain chain;
    chain.views = ORVIA_TRY(native_views(window));
    const auto close = chain.views->standard_button(ButtonKind::Close);
    if (!close) return fail(CLOSE_BUTTON_UNAVAILABLE);
    chain.close = *close;
    // Only applying the layout needs these two. The miniaturise button is required because the
    // spacing is measured from it, while zoom may be missing and is then left empty.
    if (with_all_buttons) {
        chain.miniaturize = chain.views->standard_button(ButtonKind::Miniaturize);
        if (!chain.miniaturize) return fail(MINIATURIZE_BUTTON_UNAVAILABLE);
        chain.zoom = chain.views->standard_button(ButtonKind::Zoom);
    }
    const auto group = chain.views->superview(chain.close);
    if (!group) return fail(BUTTON_GROUP_UNAVAILABLE);
    chain.group = *group;
    const auto container = chain.views->superview(chain.group);
    if (!container) return fail(TITLEBAR_UNAVAILABLE);
    chain.container = *container;
    return chain;
}

// A frame is given in its superview's coordinates, so the close button's frame is read as the
// group's and converted to the container's. With the button at x 7 in a group at x 21 the result
// is x 28.
Rect close_in_container(const ViewChain& chain) {
    return chain.views->convert_rect(chain.views->frame(chain.close), chain.group, chain.container);
}

}  // namespace

void ObserverSlot::replace(std::shared_ptr<TitlebarViews> views, ObserverToken token) {
    // The slot holds the new pair before the old observer is removed. The old token is handed to
    // the old views, the ones that issued it; an empty slot has nothing to remove.
    auto previous_views = std::exchange(m_views, std::move(views));
    const ObserverToken previous_token = std::exchange(m_token, token);
    if (previous_views) previous_views->remove_observer(previous_token);
}

Result<void> apply_traffic_light_layout(const TitlebarWindow& window) {
    const ViewChain chain = ORVIA_TRY(look_up_chain(window, true));
    TitlebarViews& views = *chain.views;
    const Rect close = views.frame(chain.close);
    const Rect container = views.frame(chain.container);
    // A close button 16 high gives 16 + 32 = 48.
    const double height = close.height + TITLEBAR_EXTRA_HEIGHT;
    // Same left edge and width; its top edge meets the window's top.
    views.set_frame(chain.container,
                    {container.x, views.window_frame().height - height, container.width, height});
    // Taken before the loop moves anything: native positions 7 and 27 give 20. Measured after the
    // close button had moved, it would be wrong.
    const double spacing = views.frame(*chain.miniaturize).x - close.x;
    // Counts the buttons placed, not the entries tried, so a missing one leaves no gap. With a
    // spacing of 20 the places are 28, 48 and 68; each button keeps its y.
    int n = 0;
    for (const std::optional<ViewId> button : {std::optional<ViewId>(chain.close), chain.miniaturize, chain.zoom}) {
        if (!button) continue;
        views.set_frame_origin(*button, {BUTTON_INSET_X + n * spacing, views.frame(*button).y});
        ++n;
    }
    return {};
}

// Records whatever is in place now, so it has to run after the layout was applied; before that it
// would record the native positions.
Result<TrafficLightLayout> capture_traffic_light_layout(const TitlebarWindow& window) {
    const ViewChain chain = ORVIA_TRY(look_up_chain(window, false));
    const Rect close = close_in_container(chain);
    return TrafficLightLayout{chain.views->frame(chain.container).height, {close.x, close.y}};
}

Result<void> restore_traffic_light_layout(const TitlebarWindow& window, const TrafficLightLayout& layout) {
    const ViewChain chain = ORVIA_TRY(look_up_chain(window, false));
    TitlebarViews& views = *chain.views;
    const Rect container = views.frame(chain.container);
    views.set_frame(chain.container, {container.x, views.window_frame().height - layout.titlebar_height,
                                      container.width, layout.titlebar_height});
    // Read after the container's frame is set, so that the shift starts from the current
    // positions. The group moves by recorded minus current: a close button at 7 in a group at 0
    // moves the group to 28 - 7 + 0 = 21.
    const Rect close = close_in_container(chain);
    const Rect group = views.frame(chain.group);
    // Move the whole group so that the close button lands on its recorded origin.
    views.set_frame_origin(chain.group, {layout.close_origin.x - close.x + group.x,
                                         layout.close_origin.y - close.y + group.y});
    return {};
}

Result<void> observe_main_window_resize(std::shared_ptr<const TitlebarWindow> window,
                                        const TrafficLightLayout& layout, ObserverSlot& slot) {
    auto views = ORVIA_TRY(native_views(*window));
    // Shared rather than captured by value, so that all copies of the block see one flag and the
    // block can change it without being mutable.
    auto restoring = std::make_shared<bool>(false);
    // The block outlives this call, so it shares ownership of the window and copies the layout,
    // which is passed in by reference.
    const ObserverToken token = views->add_resize_observer([window, layout, restoring] {
        // A resize caused by the restore itself does not start another one.
        if (*restoring) return;
        *restoring = true;
        // A failure is logged and not passed on, since the block returns nothing; the flag is then
        // cleared either way, so a later resize tries again.
        if (auto restored = restore_traffic_light_layout(*window, layout); !restored)
            ORVIA_WARN(LOG_TARGET, "Failed to restore main window traffic light layout: {}", restored.error().message);
        *restoring = false;
    });
    // Reached only once the new observer is registered. If the views cannot be had, the slot and
    // its earlier observer stay as they were.
    slot.replace(std::move(views), token);
    return {};
}

void init_traffic_light_layout(std::shared_ptr<const TitlebarWindow> window, ObserverSlot& slot) {
    // The lambda gives the three steps a Result to return early with, which this void function
    // lacks, so that one place logs whichever failed.
    auto run = [&]() -> Result<void> {
        ORVIA_TRY(apply_traffic_light_layout(*window));
        const TrafficLightLayout layout = ORVIA_TRY(capture_traffic_light_layout(*window));
        return observe_main_window_resize(window, layout, slot);
    };
    if (auto done = run(); !done)
        ORVIA_WARN(LOG_TARGET, "Failed to initialize main window traffic light layout: {}", done.error().message);
}

// Walks the views itself instead of using look_up_chain, because a missing view is an empty answer
// here and not an error.
Result<std::optional<double>> read_traffic_light_center_y(const TitlebarWindow& window) {
    if (!window.supports_titlebar_layout()) return std::optional<double>();
    auto views = ORVIA_TRY(window.native_window());
    if (!views) return std::optional<double>();
    const auto close = views->standard_button(ButtonKind::Close);
    if (!close) return std::optional<double>();
    const auto group = views->superview(*close);
    if (!group) return std::optional<double>();
    const auto container = views->superview(*group);
    if (!container) return std::optional<double>();
    const Rect r = views->convert_rect(views->frame(*close), *group, *container);
    // y grows upwards, so the centre's height above the bottom is taken from the container's
    // height: 48 - (6 + 8) = 34.
    return std::optional<double>(views->bounds(*container).height - (r.y + 0.5 * r.height));
}

void refresh_main_window_layout(RefreshTarget& window, const Sleeper& sleep) {
    using std::chrono::milliseconds;
    sleep(milliseconds(120));
    // A failed question counts as no.
    if (auto minimized = window.is_minimized(); minimized && *minimized) return;
    if (auto fullscreen = window.is_fullscreen(); fullscreen && *fullscreen) return;
    // Read once and kept, so that the last resize returns to exactly this size and not to the
    // nudged one.
    const auto size = window.inner_size();
    if (!size) {
        ORVIA_WARN(LOG_TARGET, "Failed to read main window size for macOS layout refresh: {}", size.error().message);
        return;
    }
    const PhysicalSize full = *size;
    // The nudge subtracts 1 from an unsigned width: 1 would become 0, and 0 would wrap to the
    // largest value.
    if (full.width < 2 || full.height < 2) return;
    if (auto done = window.set_inner_size(full); !done) {
        ORVIA_WARN(LOG_TARGET, "Failed to reapply main window size for macOS layout refresh: {}", done.error().message);
        return;
    }
    sleep(milliseconds(16));
    // A failure here returns without the restoring resize and without scheduling a layout pass.
    if (auto done = window.set_inner_size({full.width - 1, full.height}); !done) {
        ORVIA_WARN(LOG_TARGET, "Failed to nudge main window size for macOS layout refresh: {}", done.error().message);
        return;
    }
    sleep(milliseconds(16));
    // No return on failure: the nudge may have made the toolkit reset the buttons, so the layout
    // pass is still needed.
    if (auto done = window.set_inner_size(full); !done)
        ORVIA_WARN(LOG_TARGET, "Failed to restore main window size for macOS layout refresh: {}", done.error().message);
    sleep(milliseconds(16));
    if (auto done = window.schedule_layout(); !done)
        ORVIA_WARN(LOG_TARGET, "Failed to schedule main window traffic light layout: {}", done.error().message);
}

}  // namespace orvia::windows::titlebar
