/*
 * Implements the handles for windows and webviews. A handle holds the shared core and labels,
 * while the state itself lives in the core's models and is looked up by label on the main thread.
 * Setters run in place there and are queued from other threads, readers wait for an answer from
 * the main thread, and closing or destroying is queued from any thread. A handle may outlive what
 * it names, which shows when a job looks up the label.
 */
#include "platform/shell/window.hpp"

#include "platform/shell/core/app_core.hpp"

namespace orvia::shell {

// Accepts ASCII letters and digits and four punctuation marks, whatever the locale: "main-2"
// passes, "a b" fails at the space, and an empty label is refused. Bytes are read as unsigned
// char, so those of a multi-byte character lie above every range and fail.
bool is_valid_label(std::string_view label) noexcept {
    if (label.empty()) return false;
    for (unsigned char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string_view to_string(WindowEvent::Kind kind) noexcept {
    switch (kind) {
        case WindowEvent::Kind::Resized: return "resized";
        case WindowEvent::Kind::Moved: return "moved";
        case WindowEvent::Kind::CloseRequested: return "close-requested";
        case WindowEvent::Kind::Destroyed: return "destroyed";
        case WindowEvent::Kind::Focused: return "focused";
        case WindowEvent::Kind::ScaleFactorChanged: return "scale-factor-changed";
    }
    // Reached for a value outside the enumeration. With no default in the switch, a compiler can
    // warn when a new kind has no name.
    return "unknown";
}

namespace {

using Core = std::shared_ptr<detail::AppCore>;

std::string window_not_found(std::string_view label) {
    return "window `" + std::string(label) + "` not found";
}

// Setters: in place on the main thread; elsewhere queued and accepted.
Result<void> run_setter(const Core& core, UniqueFunction<Result<void>()> job) {
    // Run directly, the job's own result reaches the caller, including a window that was not
    // found.
    if (core->main_thread().is_main_thread()) return job();
    // The job's result is dropped here. From another thread success means queued, and a window
    // that has gone by the time the job runs goes unreported.
    return core->main_thread().post([job = std::move(job)]() mutable { (void)job(); });
}

// Pairs an edit of the model with the kind of change, which tells the core what to ask of the
// backend; show() for example passes Shown and sets visible. Label and edit are held by value,
// because a queued job can outlive both the handle and the call.
Result<void> change(const Core& core, const std::string& label, WindowChange what,
                    std::function<void(WindowModel&)> edit) {
    return run_setter(core, [core, label, what, edit = std::move(edit)]() {
        return core->change_window(label, what, edit);
    });
}

// Words a query for its messages: "title", "window" and "main" give "title of window `main`".
std::string question(std::string_view name, std::string_view kind, std::string_view label) {
    return std::string(name) + " of " + std::string(kind) + " `" + std::string(label) + "`";
}

// Shared by the window's readers: finds the model on the main thread and applies get to it there.
// The getters return by value, so the caller receives a copy and no reference into the model
// leaves the main thread.
template <class T, class F>
Result<T> read(const Core& core, const std::string& label, std::string_view name, F get) {
    auto answer = core->main_thread().query(question(name, "window", label), [&]() -> Result<T> {
        auto* window = core->find_window(label);
        if (!window) return fail(window_not_found(label));
        return get(*window);
    });
    // An error can come from the query or from the lookup inside it; callers see both as a failed
    // Result.
    if (!answer) return fail(std::move(answer).error());
    return std::move(answer).value();
}

}  // namespace

Window::Window(std::shared_ptr<detail::AppCore> core, std::string label)
    : m_core(std::move(core)), m_label(std::move(label)) {}

Result<void> Window::show() const {
    return change(m_core, m_label, WindowChange::Shown, [](WindowModel& w) { w.visible = true; });
}
Result<void> Window::hide() const {
    return change(m_core, m_label, WindowChange::Hidden, [](WindowModel& w) { w.visible = false; });
}
// The edit marks this window alone and does not clear the flag of the window that had the focus.
Result<void> Window::set_focus() const {
    return change(m_core, m_label, WindowChange::Focused, [](WindowModel& w) { w.focused = true; });
}
// Works the position out inside the job, so that it uses the window's size and monitor at the time
// it runs and not at the time of the call.
Result<void> Window::center() const {
    auto core = m_core;
    auto label = m_label;
    return run_setter(core, [core, label]() -> Result<void> {
        auto* window = core->find_window(label);
        if (!window) return fail(window_not_found(label));
        auto monitor = core->monitor_of(*window);
        // A window off every monitor belongs to none, so it is centred on the first one listed,
        // which also brings it back into view. With no monitors at all the call fails.
        if (!monitor) {
            auto all = core->backend().monitors();
            if (all.empty()) return fail("monitor not found");
            monitor = all.front();
        }
        // A scale of zero or less would spoil the divisions below, so it counts as 1.
        double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
        // The size with its frame, so that the whole window is centred and not just its content.
        Size size = window->outer_size();
        // Monitor figures are divided by the scale to match the units of window sizes: a monitor
        // 3840 wide at scale 2 counts as 1920, and a window 1000 wide starts 460 from its left
        // edge. A window wider than the monitor gets a negative offset: 2000 on 1920 gives -40.
        Position centred{monitor->x / scale + (monitor->width / scale - size.width) / 2,
                         monitor->y / scale + (monitor->height / scale - size.height) / 2};
        return core->change_window(label, WindowChange::Position,
                                   [centred](WindowModel& w) { w.position = centred; });
    });
}
Result<void> Window::set_title(std::string title) const {
    return change(m_core, m_label, WindowChange::Title,
                  [title = std::move(title)](WindowModel& w) { w.config.title = title; });
}
Result<void> Window::set_inner_size(Size size) const {
    return change(m_core, m_label, WindowChange::Size, [size](WindowModel& w) { w.config.inner_size = size; });
}
// An empty optional clears the minimum.
Result<void> Window::set_min_inner_size(std::optional<Size> size) const {
    return change(m_core, m_label, WindowChange::MinSize,
                  [size](WindowModel& w) { w.config.min_inner_size = size; });
}
Result<void> Window::set_position(Position position) const {
    return change(m_core, m_label, WindowChange::Position, [position](WindowModel& w) { w.position = position; });
}
Result<void> Window::set_always_on_top(bool on) const {
    return change(m_core, m_label, WindowChange::AlwaysOnTop, [on](WindowModel& w) { w.config.always_on_top = on; });
}
Result<void> Window::set_decorations(bool on) const {
    return change(m_core, m_label, WindowChange::Decorations, [on](WindowModel& w) { w.config.decorations = on; });
}
Result<void> Window::set_resizable(bool on) const {
    return change(m_core, m_label, WindowChange::Resizable, [on](WindowModel& w) { w.config.resizable = on; });
}
// The address is resolved inside the edit, on the main thread, which is why the lambda keeps the
// core as well.
Result<void> Window::navigate(std::string url) const {
    auto core = m_core;
    return change(m_core, m_label, WindowChange::Url,
                  [core, url = std::move(url)](WindowModel& w) { w.url = core->resolve_url(url); });
}

Result<void> Window::set_skip_taskbar(bool skip) const {
    return change(m_core, m_label, WindowChange::SkipTaskbar, [skip](WindowModel& w) { w.config.skip_taskbar = skip; });
}
// The model's states are the window manager's to change: these only pass the request on.
Result<void> Window::minimize() const { return change(m_core, m_label, WindowChange::Minimize, [](WindowModel&) {}); }
Result<void> Window::unminimize() const {
    return change(m_core, m_label, WindowChange::Unminimize, [](WindowModel&) {});
}
Result<void> Window::maximize() const { return change(m_core, m_label, WindowChange::Maximize, [](WindowModel&) {}); }
Result<void> Window::unmaximize() const {
    return change(m_core, m_label, WindowChange::Unmaximize, [](WindowModel&) {});
}
// The flag selects the kind of request, and the edit is empty: is_fullscreen() keeps its old
// answer until the window manager reports the new state.
Result<void> Window::set_fullscreen(bool on) const {
    return change(m_core, m_label, on ? WindowChange::Fullscreen : WindowChange::Unfullscreen, [](WindowModel&) {});
}

// Queued even on the main thread, unlike the setters, so a listener that calls it returns before
// its window goes. Success does not mean that the window has closed, or that it existed.
Result<void> Window::close() const {
    auto core = m_core;
    auto label = m_label;
    return core->main_thread().post([core, label] { core->close_window(label); });
}
// Queued like close(), but it goes to destroy_window, where a listener that prevents closing has
// no say.
Result<void> Window::destroy() const {
    auto core = m_core;
    auto label = m_label;
    return core->main_thread().post([core, label] { core->destroy_window(label); });
}

Result<bool> Window::is_visible() const {
    return read<bool>(m_core, m_label, "is_visible", [](const WindowModel& w) { return w.visible; });
}
Result<bool> Window::is_focused() const {
    return read<bool>(m_core, m_label, "is_focused", [](const WindowModel& w) { return w.focused; });
}
Result<bool> Window::is_always_on_top() const {
    return read<bool>(m_core, m_label, "is_always_on_top", [](const WindowModel& w) { return w.config.always_on_top; });
}
Result<bool> Window::is_decorated() const {
    return read<bool>(m_core, m_label, "is_decorated", [](const WindowModel& w) { return w.config.decorations; });
}
Result<bool> Window::is_resizable() const {
    return read<bool>(m_core, m_label, "is_resizable", [](const WindowModel& w) { return w.config.resizable; });
}
Result<std::string> Window::title() const {
    return read<std::string>(m_core, m_label, "title", [](const WindowModel& w) { return w.config.title; });
}
Result<std::string> Window::url() const {
    return read<std::string>(m_core, m_label, "url", [](const WindowModel& w) { return w.url; });
}
// The state as last reported by the window manager, so right after minimize() it can still be
// false. The same holds for the two readers that follow.
Result<bool> Window::is_minimized() const {
    return read<bool>(m_core, m_label, "is_minimized", [](const WindowModel& w) { return w.states.minimized; });
}
Result<bool> Window::is_maximized() const {
    return read<bool>(m_core, m_label, "is_maximized", [](const WindowModel& w) { return w.states.maximized; });
}
Result<bool> Window::is_fullscreen() const {
    return read<bool>(m_core, m_label, "is_fullscreen", [](const WindowModel& w) { return w.states.fullscreen; });
}
Result<Size> Window::inner_size() const {
    return read<Size>(m_core, m_label, "inner_size", [](const WindowModel& w) { return w.config.inner_size; });
}
// Computed from the model as the inner size plus the frame: 1000x700 with a frame of 2x30 gives
// 1002x730.
Result<Size> Window::outer_size() const {
    return read<Size>(m_core, m_label, "outer_size", [](const WindowModel& w) { return w.outer_size(); });
}
Result<Position> Window::outer_position() const {
    return read<Position>(m_core, m_label, "outer_position", [](const WindowModel& w) { return w.position; });
}
// A window that is off every monitor reports 1.0.
Result<double> Window::scale_factor() const {
    auto core = m_core;
    return read<double>(m_core, m_label, "scale_factor", [core](const WindowModel& w) {
        auto monitor = core->monitor_of(w);
        return monitor ? monitor->scale_factor : 1.0;
    });
}
// The Result tells whether the window was found; the optional inside is empty when it lies on no
// monitor.
Result<std::optional<Monitor>> Window::current_monitor() const {
    auto core = m_core;
    return read<std::optional<Monitor>>(m_core, m_label, "current_monitor",
                                        [core](const WindowModel& w) { return core->monitor_of(w); });
}

// Has a Webview to return, so from another thread it has to wait for the main thread where a
// setter would be queued. A refused label therefore reaches the caller on any thread.
Result<Webview> Window::add_child_webview(WebviewConfig config) const {
    auto core = m_core;
    auto label = m_label;
    auto answer = core->main_thread().query(question("add_child_webview", "window", label), [&]() -> Result<Webview> {
        return core->add_child_webview(label, std::move(config));
    });
    if (!answer) return fail(std::move(answer).error());
    return std::move(answer).value();
}

// Makes no check for the window itself; what an unknown label gives is up to webviews_of.
Result<std::vector<Webview>> Window::webviews() const {
    auto core = m_core;
    auto label = m_label;
    return core->main_thread().query(question("webviews", "window", label), [&] { return core->webviews_of(label); });
}

Webview::Webview(std::shared_ptr<detail::AppCore> core, std::string label, std::string window_label)
    : m_core(std::move(core)), m_label(std::move(label)), m_window(std::move(window_label)) {}

// Builds a new handle without a lookup, so it may name a window that has already gone; the first
// request through it will tell.
Window Webview::window() const { return Window(m_core, m_window); }

Result<std::string> Webview::url() const {
    auto core = m_core;
    auto label = m_label;
    auto answer = core->main_thread().query(question("url", "webview", label), [&]() -> Result<std::string> {
        auto* webview = core->find_webview(label);
        if (!webview) return fail("webview `" + label + "` not found");
        // Copied out on the main thread, as the pointer from find_webview must not be used outside
        // the job.
        return webview->url;
    });
    if (!answer) return fail(std::move(answer).error());
    return std::move(answer).value();
}

Result<void> Webview::navigate(std::string url) const {
    auto core = m_core;
    auto label = m_label;
    return run_setter(core, [core, label, url = std::move(url)]() {
        // Resolved before the edit, so the model receives the full address and not the text the
        // caller passed.
        std::string full = core->resolve_url(url);
        return core->change_webview(label, [full](WebviewModel& w) { w.url = full; });
    });
}

Result<void> Webview::set_bounds(Position position, Size size) const {
    auto core = m_core;
    auto label = m_label;
    return run_setter(core, [core, label, position, size]() {
        // Both values change in a single edit, so nobody is told of the new position together with
        // the old size.
        return core->change_webview(label, [&](WebviewModel& w) {
            w.position = position;
            w.size = size;
        });
    });
}

Result<void> Webview::clip_bottom_corners(double radius) const {
    auto core = m_core;
    auto label = m_label;
    return run_setter(core, [core, label, radius]() -> Result<void> {
        // Checked here because the call goes straight to the backend and not through
        // change_webview. The radius is not stored in the model by this call.
        if (!core->find_webview(label)) return fail("webview `" + label + "` not found");
        core->backend().clip_bottom_corners(label, radius);
        return {};
    });
}

// Queued from any thread, so the webview is still there when the call returns on the main thread.
Result<void> Webview::close() const {
    auto core = m_core;
    auto label = m_label;
    return core->main_thread().post([core, label] { core->close_webview(label); });
}

}  // namespace orvia::shell
