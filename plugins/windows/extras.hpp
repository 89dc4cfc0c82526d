#pragma once
// The window requests whose realisation differs between platforms: the minimised, maximised
// and full-screen states, the frame size, shadow and taskbar flags, the native title bar and
// the corner clip of a webview. The plugin reaches them only through this interface, managed
// per application; ShellExtras does them through the shell's windows, and a platform that can
// do more (a native title bar) supplies its own (windows::init(extras)).

#include "plugins/windows/titlebar.hpp"
#include "platform/base/result.hpp"
#include "platform/shell/app.hpp"

#include <memory>

namespace orvia::windows {

class WindowExtras {
public:
    virtual ~WindowExtras() = default;
    [[nodiscard]] virtual Result<bool> is_minimized(const shell::Window& window) = 0;
    [[nodiscard]] virtual Result<bool> is_maximized(const shell::Window& window) = 0;
    [[nodiscard]] virtual Result<bool> is_fullscreen(const shell::Window& window) = 0;
    [[nodiscard]] virtual Result<void> minimize(const shell::Window& window) = 0;
    [[nodiscard]] virtual Result<void> maximize(const shell::Window& window) = 0;
    [[nodiscard]] virtual Result<void> unmaximize(const shell::Window& window) = 0;
    // Frame included, logical pixels.
    [[nodiscard]] virtual Result<shell::Size> outer_size(const shell::Window& window) = 0;
    [[nodiscard]] virtual Result<void> set_shadow(const shell::Window& window, bool on) = 0;
    [[nodiscard]] virtual Result<void> set_skip_taskbar(const shell::Window& window, bool skip) = 0;
    // The window's native title bar, or one that says there is none.
    virtual std::shared_ptr<titlebar::TitlebarWindow> titlebar(const shell::Window& window) = 0;
    // Clips the webview's corners with `radius` (points); runs later on the main thread.
    [[nodiscard]] virtual Result<void> clip_to_rounded_bounds(const shell::Webview& webview, double radius) = 0;
};

// Through the shell's windows: the states as the window manager reports them, the outer size
// with its frame, the taskbar flag; the shadow is the window manager's (nothing to ask for);
// no native title-bar buttons; the corner clip goes to the shell's webview.
class ShellExtras final : public WindowExtras {
public:
    Result<bool> is_minimized(const shell::Window& window) override;
    Result<bool> is_maximized(const shell::Window& window) override;
    Result<bool> is_fullscreen(const shell::Window& window) override;
    Result<void> minimize(const shell::Window& window) override;
    Result<void> maximize(const shell::Window& window) override;
    Result<void> unmaximize(const shell::Window& window) override;
    Result<shell::Size> outer_size(const shell::Window& window) override;
    Result<void> set_shadow(const shell::Window& window, bool on) override;
    Result<void> set_skip_taskbar(const shell::Window& window, bool skip) override;
    std::shared_ptr<titlebar::TitlebarWindow> titlebar(const shell::Window& window) override;
    Result<void> clip_to_rounded_bounds(const shell::Webview& webview, double radius) override;
};

// Called by the plugin's setup.
void manage_extras(const shell::AppHandle& app, std::shared_ptr<WindowExtras> extras);

// The application's extras (managed by the plugin's setup; ShellExtras when none was given).
// Shared, so that a task still running when the application drops its state keeps them.
std::shared_ptr<WindowExtras> extras(const shell::AppHandle& app);

}  // namespace orvia::windows
