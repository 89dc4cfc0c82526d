// The application core's registry of windows and their webviews.
#include "platform/shell/core/app_core.hpp"

#include <algorithm>

namespace orvia::shell::detail {

WindowModel* AppCore::find_window(std::string_view label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : &it->second;
}

WebviewModel* AppCore::find_webview(std::string_view label) {
    auto it = m_webviews.find(label);
    return it == m_webviews.end() ? nullptr : &it->second;
}

// A window enters the registry only after the backend has created it, so a failure there leaves
// both maps and the order list untouched. Each window also gets a webview of its own under the
// same label, which is why a label must be free among windows and webviews alike.
Result<Window> AppCore::create_window(WindowConfig config) {
    if (m_exiting.load()) return fail("the application is exiting");
    if (!is_valid_label(config.label))
        return fail("invalid window label `" + config.label +
                    "`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
    if (find_window(config.label) || find_webview(config.label))
        return fail("a window with the label `" + config.label + "` already exists");
    WindowModel model;
    model.config = config;
    model.url = resolve_url(config.url);
    model.visible = config.visible;
    // A window that starts hidden never counts as focused, whatever the config says.
    model.focused = config.visible && config.focused;
    if (config.position) {
        model.position = *config.position;
    } else if (config.center) {
        auto monitors = m_backend->monitors();
        if (!monitors.empty()) {
            const auto& m = monitors.front();
            // Monitor values are divided by the scale to match the units of inner_size; a scale of
            // zero or less counts as 1. For a 3840x2160 monitor at 0,0 with scale 2 and an 800x600
            // window, x is (1920 - 800) / 2 = 560 and y is (1080 - 600) / 2 = 240.
            double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
            model.position = {m.x / scale + (m.width / scale - config.inner_size.width) / 2,
                              m.y / scale + (m.height / scale - config.inner_size.height) / 2};
        }
    }
    // Cleared first so that a report left from an earlier creation is not taken for this window's;
    // the label is compared below for the same reason.
    m_frame_while_creating.reset();
    ORVIA_TRY(m_backend->create_window(model));
    if (m_frame_while_creating && m_frame_while_creating->first == config.label) model.frame = m_frame_while_creating->second;
    m_frame_while_creating.reset();
    // Keeps at most one model focused. The new one is not in m_windows yet, so the loop leaves its
    // flag alone.
    if (model.focused)
        for (auto& [label, other] : m_windows) other.focused = false;
    WebviewModel own;
    own.label = config.label;
    own.window = config.label;
    own.url = model.url;
    own.size = config.inner_size;
    own.user_agent = config.user_agent;
    m_webviews.emplace(own.label, own);
    m_window_order.push_back(config.label);
    m_windows.emplace(config.label, std::move(model));
    return Window(shared_from_this(), config.label);
}

// The edit is made on a copy, which replaces the stored model only once the backend has accepted
// it. If the backend fails, the registry still holds the old state.
Result<void> AppCore::change_window(std::string_view label, WindowChange change,
                                    const std::function<void(WindowModel&)>& edit) {
    auto* window = find_window(label);
    if (!window) return fail("window `" + std::string(label) + "` not found");
    WindowModel changed = *window;
    edit(changed);
    if (change == WindowChange::Hidden) changed.focused = false;
    ORVIA_TRY(m_backend->update_window(changed, change));
    // Clears every window, this one included, so it must come before the copy is stored: the
    // assignment then brings back the focused flag that the edit set.
    if (change == WindowChange::Focused)
        for (auto& [other, model] : m_windows) model.focused = false;
    *window = std::move(changed);
    // The window's own webview shares its label and holds a second copy of the URL, which has to
    // follow.
    if (change == WindowChange::Url)
        if (auto* own = find_webview(label)) own->url = window->url;
    return {};
}

// Plugins hear the event before the application's hooks. The Window handle is built from the label
// alone, so this also works for Destroyed, when the model is already gone.
void AppCore::deliver_window_event(const std::string& label, const WindowEvent& event) {
    Window window(shared_from_this(), label);
    auto app = handle();
    for (auto& plugin : m_plugins) plugin->on_window_event(app, window, event);
    // Iterates over a copy, so a hook that registers another one does not disturb the loop; the
    // new hook first runs with the next event.
    auto hooks = m_hooks.window_event;
    for (auto& hook : hooks) hook(app, window, event);
}

void AppCore::close_window(const std::string& label) {
    if (!find_window(label)) return;
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    deliver_window_event(label, event);
    // Handlers have all run by now, so their decision is known. If one of them already destroyed
    // the window, destroy_window finds no model and does nothing.
    if (!event.close.is_prevented()) destroy_window(label);
}

void AppCore::destroy_window(const std::string& label) {
    if (!find_window(label)) return;
    for (auto it = m_webviews.begin(); it != m_webviews.end();) {
        if (it->second.window == label) {
            // Only child webviews are destroyed one by one; the window's own is left to the
            // backend's destroy_window below.
            if (it->second.child) m_backend->destroy_webview(it->first);
            m_events.forget_webview(it->first);
            it = m_webviews.erase(it);
        } else {
            ++it;
        }
    }
    m_backend->destroy_window(label);
    m_windows.erase(m_windows.find(label));
    m_window_order.erase(std::remove(m_window_order.begin(), m_window_order.end(), label),
                         m_window_order.end());
    WindowEvent event;
    event.kind = WindowEvent::Kind::Destroyed;
    deliver_window_event(label, event);
}

Result<Webview> AppCore::add_child_webview(const std::string& window, WebviewConfig config) {
    if (!find_window(window)) return fail("window `" + window + "` not found");
    if (!is_valid_label(config.label))
        return fail("invalid webview label `" + config.label +
                    "`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
    if (find_webview(config.label) || find_window(config.label))
        return fail("a webview with the label `" + config.label + "` already exists");
    WebviewModel model{config.label, window, resolve_url(config.url), config.position,
                       config.size,  config.user_agent, true};
    // As with windows, the model is registered only after the backend succeeds, so a failed
    // creation leaves the label free.
    ORVIA_TRY(m_backend->create_webview(model));
    m_webviews.emplace(model.label, model);
    return Webview(shared_from_this(), config.label, window);
}

Result<void> AppCore::change_webview(std::string_view label,
                                     const std::function<void(WebviewModel&)>& edit) {
    auto* webview = find_webview(label);
    if (!webview) return fail("webview `" + std::string(label) + "` not found");
    WebviewModel changed = *webview;
    edit(changed);
    // A window's own webview is not updated directly: its URL goes through change_window, which
    // informs the backend and keeps the window model in step. If that fails, the webview model
    // stays as it was.
    if (!changed.child) {
        auto window_label = changed.window;
        std::string url = changed.url;
        ORVIA_TRY(change_window(window_label, WindowChange::Url, [&](WindowModel& w) { w.url = url; }));
        *find_webview(label) = std::move(changed);
        return {};
    }
    ORVIA_TRY(m_backend->update_webview(changed));
    *webview = std::move(changed);
    return {};
}

void AppCore::close_webview(const std::string& label) {
    auto* webview = find_webview(label);
    if (!webview) return;
    if (!webview->child) {
        close_window(webview->window);
        return;
    }
    m_backend->destroy_webview(label);
    m_events.forget_webview(label);
    m_webviews.erase(m_webviews.find(label));
}

// The monitor is the one that contains the centre of the window's outer frame. With two 1920x1080
// monitors side by side at scale 1, a window at x 1800 that is 800 wide has its centre at 2200 and
// belongs to the second.
std::optional<Monitor> AppCore::monitor_of(const WindowModel& window) {
    const Size outer = window.outer_size();
    double cx = window.position.x + outer.width / 2;
    double cy = window.position.y + outer.height / 2;
    for (const auto& m : m_backend->monitors()) {
        double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
        double x = m.x / scale, y = m.y / scale, w = m.width / scale, h = m.height / scale;
        // The right and bottom edges are excluded, so a centre exactly on a shared border matches
        // one monitor, not both. A centre outside every monitor gives nullopt.
        if (cx >= x && cx < x + w && cy >= y && cy < y + h) return m;
    }
    return std::nullopt;
}

std::vector<Webview> AppCore::webviews_of(const std::string& window) {
    std::vector<Webview> out;
    for (auto& [label, model] : m_webviews)
        if (model.window == window) out.emplace_back(shared_from_this(), label, window);
    return out;
}

std::vector<Webview> AppCore::all_webviews() {
    std::vector<Webview> out;
    // The map is sorted, so the handles come in label order, not in order of creation.
    for (auto& [label, model] : m_webviews) out.emplace_back(shared_from_this(), label, model.window);
    return out;
}

}  // namespace orvia::shell::detail
