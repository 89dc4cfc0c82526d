#pragma once
// Windows and webviews. A Window or Webview is a handle (label + application): copyable, usable
// from any thread. Each request follows the main-thread rule (main_thread.hpp); close and
// destroy are always queued. Geometry is in logical pixels; monitors report physical ones.

#include "platform/base/result.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvia::shell {

namespace detail {
class AppCore;
}

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Position {
    double x = 0;
    double y = 0;
    bool operator==(const Position&) const = default;
};

struct Monitor {
    std::string name;
    std::int32_t x = 0, y = 0;          // physical pixels
    std::uint32_t width = 0, height = 0;
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

// A window and its main webview share the label. A url starting with "/" is a path of the
// application's own pages (served under the context's app_url); anything else is taken as is.
struct WindowConfig {
    std::string label;
    std::string url = "/";
    std::string title;
    Size inner_size{800, 600};
    std::optional<Size> min_inner_size;
    std::optional<Size> max_inner_size;
    std::optional<Position> position;  // none: placed by the system (or centred when `center`)
    bool center = false;
    bool visible = true;
    bool focused = true;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool transparent = false;
    std::string user_agent;  // empty: the engine's default
};

// Label rule of windows, webviews and event targets: non-empty, [A-Za-z0-9-/:_].
bool is_valid_label(std::string_view label) noexcept;

class CloseRequest {
public:
    CloseRequest() : m_prevented(std::make_shared<std::atomic<bool>>(false)) {}
    // Keeps the window open. Only meaningful while the close-requested event is delivered.
    void prevent_close() const noexcept { m_prevented->store(true); }
    bool is_prevented() const noexcept { return m_prevented->load(); }

private:
    std::shared_ptr<std::atomic<bool>> m_prevented;
};

struct WindowEvent {
    enum class Kind { Resized, Moved, CloseRequested, Destroyed, Focused, ScaleFactorChanged };
    Kind kind = Kind::Resized;
    Size size;                 // Resized: new inner size
    Position position;         // Moved: new outer position
    bool focused = false;      // Focused
    double scale_factor = 1;   // ScaleFactorChanged
    CloseRequest close;        // CloseRequested
};
std::string_view to_string(WindowEvent::Kind kind) noexcept;

struct PageLoad {
    enum class Kind { Started, Finished };
    Kind kind = Kind::Started;
    std::string url;
};

// A webview inside a window, other than the window's own (the interface creates these).
struct WebviewConfig {
    std::string label;
    std::string url = "/";
    Position position;
    Size size{100, 100};
    std::string user_agent;
    bool transparent = false;
};

class Webview;

class Window {
public:
    Window(std::shared_ptr<detail::AppCore> core, std::string label);
    const std::string& label() const noexcept { return m_label; }

    [[nodiscard]] Result<void> show() const;
    [[nodiscard]] Result<void> hide() const;
    [[nodiscard]] Result<void> set_focus() const;
    [[nodiscard]] Result<void> center() const;
    [[nodiscard]] Result<void> set_title(std::string title) const;
    [[nodiscard]] Result<void> set_inner_size(Size size) const;
    [[nodiscard]] Result<void> set_min_inner_size(std::optional<Size> size) const;
    [[nodiscard]] Result<void> set_position(Position position) const;
    [[nodiscard]] Result<void> set_always_on_top(bool on) const;
    [[nodiscard]] Result<void> set_decorations(bool on) const;
    [[nodiscard]] Result<void> set_resizable(bool on) const;
    [[nodiscard]] Result<void> navigate(std::string url) const;
    [[nodiscard]] Result<void> set_skip_taskbar(bool skip) const;
    // Requests to the window manager. The state queries below answer what it has reported, so
    // right after a request they may still give the old state; a window manager that refuses
    // (or a desktop without one) leaves the state as it was.
    [[nodiscard]] Result<void> minimize() const;
    [[nodiscard]] Result<void> unminimize() const;
    [[nodiscard]] Result<void> maximize() const;
    [[nodiscard]] Result<void> unmaximize() const;
    [[nodiscard]] Result<void> set_fullscreen(bool on) const;
    // Always queued. close() raises the close-requested event, which may prevent it;
    // destroy() raises none and cannot be prevented.
    [[nodiscard]] Result<void> close() const;
    [[nodiscard]] Result<void> destroy() const;

    [[nodiscard]] Result<bool> is_visible() const;
    [[nodiscard]] Result<bool> is_focused() const;
    [[nodiscard]] Result<bool> is_always_on_top() const;
    [[nodiscard]] Result<bool> is_decorated() const;
    [[nodiscard]] Result<bool> is_resizable() const;
    [[nodiscard]] Result<std::string> title() const;
    [[nodiscard]] Result<std::string> url() const;
    [[nodiscard]] Result<bool> is_minimized() const;
    [[nodiscard]] Result<bool> is_maximized() const;
    [[nodiscard]] Result<bool> is_fullscreen() const;
    [[nodiscard]] Result<Size> inner_size() const;
    // The frame included; the inner size where there is no frame.
    [[nodiscard]] Result<Size> outer_size() const;
    [[nodiscard]] Result<Position> outer_position() const;
    [[nodiscard]] Result<double> scale_factor() const;
    // The monitor holding the window's centre; none when it is on no monitor.
    [[nodiscard]] Result<std::optional<Monitor>> current_monitor() const;

    [[nodiscard]] Result<Webview> add_child_webview(WebviewConfig config) const;
    [[nodiscard]] Result<std::vector<Webview>> webviews() const;

private:
    std::shared_ptr<detail::AppCore> m_core;
    std::string m_label;
};

class Webview {
public:
    Webview(std::shared_ptr<detail::AppCore> core, std::string label, std::string window_label);
    const std::string& label() const noexcept { return m_label; }
    const std::string& window_label() const noexcept { return m_window; }
    Window window() const;

    [[nodiscard]] Result<std::string> url() const;
    [[nodiscard]] Result<void> navigate(std::string url) const;
    [[nodiscard]] Result<void> set_bounds(Position position, Size size) const;
    // Rounds the webview's bottom corners with this radius in points, as far as the backend can
    // (GTK: a transparent background and a CSS clip). Headless only records it.
    [[nodiscard]] Result<void> clip_bottom_corners(double radius) const;
    // Always queued. Closing a window's own webview closes the window.
    [[nodiscard]] Result<void> close() const;

private:
    std::shared_ptr<detail::AppCore> m_core;
    std::string m_label;
    std::string m_window;
};

}  // namespace orvia::shell
