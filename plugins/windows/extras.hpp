#pragma once
// Window requests the plugin makes that the shell's window model does not offer: the
// minimised, maximised and full-screen states, the frame size, shadow and taskbar flags, the
// native title bar and the corner clip of a webview. The plugin reaches them only through this
// interface, managed per application; ShellExtras is what the shell supports today, and a
// backend that can do more supplies its own (windows::init(extras)).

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

// What the shell's window model gives: no minimised, maximised or full-screen state (its
// windows never are), no frame (the outer size is the inner size), shadows drawn by the window
// manager, no native title-bar buttons; minimising, maximising, changing the taskbar flag
// after creation and clipping corners fail with a text that says so.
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
WindowExtras& extras(const shell::AppHandle& app);

}  // namespace orvia::windows
