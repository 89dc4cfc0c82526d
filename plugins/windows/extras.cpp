#include "plugins/windows/extras.hpp"

namespace orvia::windows {

namespace {

class NoTitlebar final : public titlebar::TitlebarWindow {
public:
    bool supports_titlebar_layout() const override { return false; }
    Result<std::shared_ptr<titlebar::TitlebarViews>> native_window() const override {
        return std::shared_ptr<titlebar::TitlebarViews>();
    }
};

// Managed so that every plugin operation finds the same extras.
struct ManagedExtras {
    std::shared_ptr<WindowExtras> extras;
};

}  // namespace

Result<bool> ShellExtras::is_minimized(const shell::Window& window) { return window.is_minimized(); }
Result<bool> ShellExtras::is_maximized(const shell::Window& window) { return window.is_maximized(); }
Result<bool> ShellExtras::is_fullscreen(const shell::Window& window) { return window.is_fullscreen(); }
Result<void> ShellExtras::minimize(const shell::Window& window) { return window.minimize(); }
Result<void> ShellExtras::maximize(const shell::Window& window) { return window.maximize(); }
Result<void> ShellExtras::unmaximize(const shell::Window& window) { return window.unmaximize(); }
Result<shell::Size> ShellExtras::outer_size(const shell::Window& window) { return window.outer_size(); }
Result<void> ShellExtras::set_shadow(const shell::Window& window, bool) {
    // The window manager draws (or leaves out) the shadow; there is nothing to ask for.
    ORVIA_TRY(window.is_visible());
    return {};
}
Result<void> ShellExtras::set_skip_taskbar(const shell::Window& window, bool skip) {
    return window.set_skip_taskbar(skip);
}
std::shared_ptr<titlebar::TitlebarWindow> ShellExtras::titlebar(const shell::Window&) {
    return std::make_shared<NoTitlebar>();
}
Result<void> ShellExtras::clip_to_rounded_bounds(const shell::Webview& webview, double radius) {
    return webview.clip_bottom_corners(radius);
}

void manage_extras(const shell::AppHandle& app, std::shared_ptr<WindowExtras> chosen) {
    app.manage(std::make_shared<ManagedExtras>(ManagedExtras{std::move(chosen)}));
}

std::shared_ptr<WindowExtras> extras(const shell::AppHandle& app) {
    // Set up by the plugin; a caller before setup (or after the state is gone) gets the shell's.
    if (auto managed = app.try_state<ManagedExtras>()) return managed->extras;
    return std::make_shared<ShellExtras>();
}

}  // namespace orvia::windows
