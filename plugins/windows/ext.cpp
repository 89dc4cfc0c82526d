/*
 * Carries out the plugin's window operations: showing a window, floating, saving, restoring and
 * resizing it, and clipping a webview's corners. The main path is OrviaWindow::show, which looks
 * the window up, creates and sets it up if absent, then ends in the show step for its kind.
 * Floating and visibility are kept in the managed State, while platform differences sit behind
 * extras(app). Layout and clipping jobs go to the main thread; the layout refresh does its waiting
 * on the blocking pool. Floating, restoring and resizing treat a window that is not open as
 * success.
 */
#include "plugins/windows/ext.hpp"

#include "plugins/windows/extras.hpp"
#include "plugins/windows/placement.hpp"
#include "plugins/windows/state.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/shell/plugins/window-state/lib.hpp"

#include <sys/stat.h>

#include <cmath>
#include <thread>

#include <fmt/format.h>

namespace orvia::windows {

namespace {

constexpr const char* LOG_TARGET = "windows::ext";
// Size and position only: maximised, visible, decorations and full screen stay as they are.
constexpr std::uint32_t SIZE_AND_POSITION = shell::window_state::SIZE | shell::window_state::POSITION;

// A type of its own for the slot, because the application's managed state is looked up by type.
struct LayoutSlot {
    titlebar::ObserverSlot slot;
};

// The refresh task's view of the main window: physical sizes through the shell's logical ones.
class ShellRefreshTarget final : public titlebar::RefreshTarget {
public:
    // m_extras is built from m_app, since the parameter has been moved from by then. This relies
    // on m_app being declared before m_extras: members are initialised in declaration order.
    ShellRefreshTarget(shell::AppHandle app, shell::Window window, std::shared_ptr<titlebar::TitlebarWindow> bar)
        : m_app(std::move(app)), m_window(std::move(window)), m_bar(std::move(bar)), m_extras(extras(m_app)) {}

    Result<bool> is_minimized() override { return m_extras->is_minimized(m_window); }
    Result<bool> is_fullscreen() override { return m_extras->is_fullscreen(m_window); }
    // Logical size times scale, rounded to the nearest pixel: 801 points at scale 1.25 are
    // 1001.25, so 1001. A failed scale or size question is returned as the error.
    Result<titlebar::PhysicalSize> inner_size() override {
        const double scale = ORVIA_TRY(m_window.scale_factor());
        const shell::Size size = ORVIA_TRY(m_window.inner_size());
        return titlebar::PhysicalSize{static_cast<std::uint32_t>(std::lround(size.width * scale)),
                                      static_cast<std::uint32_t>(std::lround(size.height * scale))};
    }
    // The inverse of inner_size, without rounding: 1001 pixels at scale 1.25 are asked for as
    // 800.8 points, which inner_size would turn back into 1001.
    Result<void> set_inner_size(titlebar::PhysicalSize size) override {
        const double scale = ORVIA_TRY(m_window.scale_factor());
        return m_window.set_inner_size({size.width / scale, size.height / scale});
    }
    // The refresh runs on a pool thread, but the layout belongs to the main thread. The job holds
    // its own copies of the handle and the bar, so it does not depend on this object still
    // existing when it runs.
    Result<void> schedule_layout() override {
        auto app = m_app;
        auto bar = m_bar;
        return m_app.run_on_main_thread(
            [app, bar]() mutable { titlebar::init_traffic_light_layout(bar, observer_slot(app)); });
    }

private:
    shell::AppHandle m_app;
    shell::Window m_window;
    std::shared_ptr<titlebar::TitlebarWindow> m_bar;
    // Its own: the task may still run when the application has dropped its state.
    std::shared_ptr<WindowExtras> m_extras;
};

// Divides origin and size alike: a 3840 x 2160 monitor at scale 2 becomes 1920 x 1080. The scale
// must not be zero; show_indicator sees to that.
MonitorArea logical_area(const shell::Monitor& monitor, double scale) {
    return {{monitor.x / scale, monitor.y / scale}, {monitor.width / scale, monitor.height / scale}};
}

// The indicator's fixed size and flags, asked for in this order after creation.
WindowsResult<void> set_up_new_indicator(const shell::AppHandle& app, const shell::Window& window) {
    // One box serves as both size and minimum, so the indicator starts at exactly its smallest
    // size.
    const LogicalSize box = default_inner_size(OrviaWindow::Indicator);
    ORVIA_TRY(from_shell(window.set_resizable(false)));
    ORVIA_TRY(from_shell(window.set_inner_size({box.width, box.height})));
    ORVIA_TRY(from_shell(window.set_min_inner_size(shell::Size{box.width, box.height})));
    ORVIA_TRY(from_shell(window.set_decorations(false)));
    ORVIA_TRY(from_shell(extras(app)->set_shadow(window, false)));
    ORVIA_TRY(from_shell(window.set_always_on_top(true)));
    ORVIA_TRY(from_shell(extras(app)->set_skip_taskbar(window, true)));
    return {};
}

// Runs on each show, not only after creation, so the indicator is placed afresh on the monitor it
// is on now. Without a current monitor there is nothing to place it by, and the call fails before
// showing anything.
WindowsResult<shell::Window> show_indicator(const shell::Window& window) {
    const std::optional<shell::Monitor> monitor = ORVIA_TRY(from_shell(window.current_monitor()));
    if (!monitor) return fail(WindowsError::monitor_not_found());
    const double scale = ORVIA_TRY(from_shell(window.scale_factor()));
    // A scale of zero or less is replaced by 1, which keeps the division in logical_area
    // meaningful.
    const LogicalPoint at = indicator_position(logical_area(*monitor, scale > 0 ? scale : 1.0));
    // Moved before it is shown, so that it does not appear at its former place first.
    ORVIA_TRY(from_shell(window.set_position({at.x, at.y})));
    ORVIA_TRY(from_shell(window.show()));
    return window;
}

WindowsResult<shell::Window> show_main(const shell::AppHandle& app, const shell::Window& window, bool created) {
    ORVIA_TRY(from_shell(window.set_focus()));
    ORVIA_TRY(from_shell(window.show()));
    // Only a new window needs its title bar laid out; one that was merely hidden skips the
    // refresh.
    if (created) start_main_window_layout_refresh(app, window);
    // Recorded only after focus and show have succeeded. A failure here is logged and the window
    // still returned, as it is already on screen.
    if (auto recorded = WindowsPluginExt(app).handle_main_window_visibility(true); !recorded)
        ORVIA_ERROR(LOG_TARGET, "Failed to update the main window visibility state: {}", recorded.error().debug());
    return window;
}

}  // namespace

// The query takes effect only when the window is created: "a=1" appends "?a=1" to the start
// address, without any encoding here. A window that is already open is shown with the page it has.
WindowsResult<shell::Window> OrviaWindow::show(const shell::AppHandle& app, std::optional<std::string> query) const {
    std::optional<shell::Window> window = ORVIA_TRY(get(app));
    const bool created = !window;
    if (created) {
        std::string url(app_url_path());
        if (query) url += "?" + *query;
        window = ORVIA_TRY(from_shell(app.create_window(builder(std::move(url)))));
        if (m_kind == Indicator) {
            ORVIA_TRY(set_up_new_indicator(app, *window));
        } else {
            // The clamp comes before centring because it can change the size, and the centre
            // depends on the size.
            ORVIA_TRY(clamp_min_inner_size(app, *window, *this));
            ORVIA_TRY(from_shell(window->center()));
        }
    }
    if (m_kind == Indicator) return show_indicator(*window);
    return show_main(app, *window, created);
}

void start_main_window_layout_refresh(const shell::AppHandle& app, const shell::Window& window) {
    auto bar = extras(app)->titlebar(window);
    if (!bar->supports_titlebar_layout()) {
        ORVIA_INFO(LOG_TARGET, "The main window has no native title-bar buttons here; skipping the title-bar layout refresh");
        return;
    }
    // The waits are short and few; the blocking pool keeps them off the runtime's workers.
    shell::async_runtime().submit_blocking([target = ShellRefreshTarget(app, window, bar)]() mutable {
        // The wait is passed in as a function; here it is a real sleep that blocks this pool
        // thread.
        titlebar::refresh_main_window_layout(target, [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); });
    });
}

// Finds the slot or creates it on first use. The reference points into the managed state, so it
// must not be kept beyond the application's.
titlebar::ObserverSlot& observer_slot(const shell::AppHandle& app) {
    if (auto managed = app.try_state<LayoutSlot>()) return managed->slot;
    app.manage(std::make_shared<LayoutSlot>());
    return app.state<LayoutSlot>().slot;
}

WindowsResult<void> WindowsPluginExt::handle_main_window_visibility(bool visible) const {
    m_app.state<State>().handle_main_window_visibility(visible);
    return {};
}

bool WindowsPluginExt::window_get_floating(OrviaWindow window) const { return m_app.state<State>().floating(window); }

WindowsResult<void> WindowsPluginExt::window_set_floating(OrviaWindow kind, bool floating) const {
    const auto window = ORVIA_TRY(kind.get(m_app));
    if (!window) return {};
    // The shell request first; the lock is never held across it.
    ORVIA_TRY(from_shell(window->set_always_on_top(floating)));
    // Reached only when the shell accepted the request, so window_get_floating keeps its former
    // answer after a failure.
    m_app.state<State>().set_floating(kind, floating);
    return {};
}

WindowsResult<void> WindowsPluginExt::window_save_state() const {
    // A loop that does not answer is reported: the save would find no window and write nothing.
    ORVIA_TRY(from_shell(m_app.windows()));
    // The outcome is the persistence plugin's business; a failed save is not reported.
    static_cast<void>(shell::window_state::save_window_state(m_app, SIZE_AND_POSITION));
    ORVIA_INFO(LOG_TARGET, "Saved the window state");
    return {};
}

WindowsResult<void> WindowsPluginExt::window_restore_state(OrviaWindow kind) const {
    const std::string file_name = ORVIA_TRY(from_shell(shell::window_state::filename(m_app)));
    const std::filesystem::path folder = ORVIA_TRY(from_shell(m_app.path().app_config_dir()));
    const std::filesystem::path file = folder / file_name;
    struct stat status {};
    // Any failure of stat counts as a missing file, including a folder that may not be searched;
    // the restore is then skipped as a success.
    const bool exists = ::stat(file.c_str(), &status) == 0;
    const std::string shown_name =
        file.has_filename() ? fmt::format("Some(\"{}\")", file.filename().string()) : std::string("None");
    ORVIA_INFO(LOG_TARGET, "Resolved the window state file metadata: file_name={}, exists={}", shown_name, exists);
    if (!exists) {
        ORVIA_INFO(LOG_TARGET, "Window state file not found; skipping restore");
        return {};
    }
    const auto window = ORVIA_TRY(kind.get(m_app));
    if (!window) return {};
    if (auto restored = shell::window_state::restore_state(m_app, std::string(kind.label()), SIZE_AND_POSITION); restored)
        ORVIA_INFO(LOG_TARGET, "Restored the window state");
    else
        ORVIA_WARN(LOG_TARGET, "Failed to restore the window state: {}", restored.error().message);
    // Runs whether the restore worked or not, since a saved size may lie below the minimum for
    // this kind.
    return clamp_min_inner_size(m_app, *window, kind);
}

WindowsResult<void> WindowsPluginExt::window_resize_default(OrviaWindow kind) const {
    const auto window = ORVIA_TRY(kind.get(m_app));
    if (!window) return {};
    const LogicalSize size = default_inner_size(kind);
    return from_shell(window->set_inner_size({size.width, size.height}));
}

// The result speaks only of handing over the job. The clip itself happens later, and its failure
// shows up in the log alone; the extras are looked up when the job runs.
Result<void> clip_to_rounded_bounds(const shell::AppHandle& app, const shell::Webview& webview, double radius) {
    return app.run_on_main_thread([app, webview, radius] {
        if (auto clipped = extras(app)->clip_to_rounded_bounds(webview, radius); !clipped)
            ORVIA_WARN(LOG_TARGET, "Failed to clip the corners of webview {}: {}", webview.label(), clipped.error().message);
    });
}

}  // namespace orvia::windows
