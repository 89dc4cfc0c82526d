// The operations on one catalogue window that keep no state: each is one or a few requests to
// the shell, and a window that is not open is success without effect.
#include "plugins/windows/extras.hpp"
#include "plugins/windows/catalogue.hpp"
#include "plugins/windows/placement.hpp"

#include "libs/log-setup/log.hpp"

#include <fmt/format.h>

namespace orvia::windows {

namespace {

constexpr const char* LOG_TARGET = "windows";

// The logical area of a monitor, measured with the window's own scale factor.
MonitorArea logical_area(const shell::Monitor& monitor, double scale) {
    // Origin and size are both divided, so at scale 2 a 3840x2160 monitor at x 1920 becomes
    // 1920x1080 at x 960. The caller must pass a scale above zero.
    return {{monitor.x / scale, monitor.y / scale}, {monitor.width / scale, monitor.height / scale}};
}

}  // namespace

// Escapes only quotes and backslashes: the message a"b becomes Error("a\"b"). Other characters,
// line breaks included, pass through unchanged.
std::string debug_form(const Error& error) {
    std::string debug = "Error(\"";
    for (const char c : error.message) {
        if (c == '"' || c == '\\') debug += '\\';
        debug += c;
    }
    debug += "\")";
    return debug;
}

WindowsError shell_error(const Error& error) { return WindowsError::shell_error({error.message, debug_form(error)}); }

// A window that is not open is a success holding an empty optional, so the callers below test
// twice: ORVIA_TRY for a failed request, then the optional for absence.
WindowsResult<std::optional<shell::Window>> OrviaWindow::get(const shell::AppHandle& app) const {
    return from_shell(app.get_window(label()));
}

shell::WindowConfig OrviaWindow::builder(std::string url) const {
    shell::WindowConfig config;
    config.label = std::string(label());
    config.url = std::move(url);
    config.title = "Talvoro";
    // The window of either kind starts hidden and stays unseen until something shows it.
    config.visible = false;
    // Only Main gets sizes from here; the other kinds keep whatever WindowConfig starts with.
    if (m_kind == Main) {
        const LogicalSize size = default_inner_size(*this);
        const LogicalSize minimum = minimum_inner_size(*this);
        config.inner_size = {size.width, size.height};
        config.min_inner_size = shell::Size{minimum.width, minimum.height};
    } else {
        config.transparent = true;
        config.decorations = false;
        config.always_on_top = true;
    }
    return config;
}

WindowsResult<bool> OrviaWindow::is_visible(const shell::AppHandle& app) const {
    const auto window = ORVIA_TRY(get(app));
    if (!window) return false;
    return from_shell(window->is_visible());
}

WindowsResult<void> OrviaWindow::hide(const shell::AppHandle& app) const {
    const auto window = ORVIA_TRY(get(app));
    if (!window) return {};
    return from_shell(window->hide());
}

// The shell's own message is dropped: a failed request is reported as FAILED_TO_SEND whatever its
// cause.
WindowsResult<void> OrviaWindow::destroy(const shell::AppHandle& app) const {
    const auto window = ORVIA_TRY(get(app));
    if (!window) return {};
    // Whatever went wrong, the request did not reach the main thread.
    if (!window->destroy()) return fail(shell_error(Error(shell::FAILED_TO_SEND)));
    return {};
}

WindowsResult<void> OrviaWindow::position(const shell::AppHandle& app, KnownPosition known) const {
    const auto window = ORVIA_TRY(get(app));
    if (!window) return {};
    const std::optional<shell::Monitor> monitor = ORVIA_TRY(from_shell(window->current_monitor()));
    // Unlike a missing window, a missing monitor is an error, since there is no area to place the
    // window in.
    if (!monitor) return fail(WindowsError::monitor_not_found());
    const shell::Size outer = ORVIA_TRY(from_shell(extras(app)->outer_size(*window)));
    const double scale = ORVIA_TRY(from_shell(window->scale_factor()));
    // A scale of zero or below is replaced by 1.0, which keeps the divisions in logical_area
    // defined. The outer size is handed on undivided.
    const LogicalPoint at =
        known_position(known, logical_area(*monitor, scale > 0 ? scale : 1.0), {outer.width, outer.height});
    return from_shell(window->set_position({at.x, at.y}));
}

WindowsResult<void> OrviaWindow::navigate(const shell::AppHandle& app, std::string_view path) const {
    const auto window = ORVIA_TRY(get(app));
    if (!window) return {};
    // The present address is the base from which navigated_url forms the next one; if either step
    // fails, the window is not asked to navigate.
    const std::string current = ORVIA_TRY(from_shell(window->url()));
    std::string next = ORVIA_TRY(from_shell(navigated_url(current, path)));
    return from_shell(window->navigate(std::move(next)));
}

WindowsResult<void> clamp_min_inner_size(const shell::AppHandle& app, const shell::Window& window, OrviaWindow kind) {
    // A failed question counts as not minimised.
    if (auto minimized = extras(app)->is_minimized(window); minimized && *minimized) return {};
    // The factor itself is not used. Only a failure matters: it ends the call before any size is
    // read or set.
    ORVIA_TRY(from_shell(window.scale_factor()));
    const shell::Size inner = ORVIA_TRY(from_shell(window.inner_size()));
    const LogicalSize current{inner.width, inner.height};
    const auto target = clamp_target(current, minimum_inner_size(kind));
    // An empty target means the size can stay, so nothing is logged or requested. Otherwise the
    // line is logged before the resize and appears even when that request then fails.
    if (!target) return {};
    ORVIA_INFO(LOG_TARGET, "{}", clamp_message(kind, current, *target));
    return from_shell(window.set_inner_size({target->width, target->height}));
}

}  // namespace orvia::windows
