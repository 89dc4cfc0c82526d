#pragma once
// The window requests the windows plugin makes beyond the shell's window model: what the shell
// offers (windows::ShellExtras), and the corner clip of a webview, which the backend does (a
// CSS clip on GTK, nothing headless).

#include "plugins/windows/extras.hpp"

#include <memory>
#include <mutex>

namespace orvia::shell::detail {
class AppCore;
}

namespace orvia_lib {

using namespace orvia;

class CoreWindowExtras final : public windows::WindowExtras {
public:
    // The application whose backend clips; until then a clip fails.
    void bind(const shell::AppHandle& app);

    Result<bool> is_minimized(const shell::Window& window) override { return m_shell.is_minimized(window); }
    Result<bool> is_maximized(const shell::Window& window) override { return m_shell.is_maximized(window); }
    Result<bool> is_fullscreen(const shell::Window& window) override { return m_shell.is_fullscreen(window); }
    Result<void> minimize(const shell::Window& window) override { return m_shell.minimize(window); }
    Result<void> maximize(const shell::Window& window) override { return m_shell.maximize(window); }
    Result<void> unmaximize(const shell::Window& window) override { return m_shell.unmaximize(window); }
    Result<shell::Size> outer_size(const shell::Window& window) override { return m_shell.outer_size(window); }
    Result<void> set_shadow(const shell::Window& window, bool on) override { return m_shell.set_shadow(window, on); }
    Result<void> set_skip_taskbar(const shell::Window& window, bool skip) override {
        return m_shell.set_skip_taskbar(window, skip);
    }
    std::shared_ptr<windows::titlebar::TitlebarWindow> titlebar(const shell::Window& window) override {
        return m_shell.titlebar(window);
    }
    Result<void> clip_to_rounded_bounds(const shell::Webview& webview, double radius) override;

private:
    windows::ShellExtras m_shell;
    std::mutex m_mutex;
    std::weak_ptr<shell::detail::AppCore> m_core;
};

}  // namespace orvia_lib
