#include "plugins/windows/extras.hpp"

#include <fmt/format.h>

namespace orvia::windows {

namespace {

// The window must exist for a question about it to be answered.
Result<bool> never(const shell::Window& window) {
    ORVIA_TRY(window.is_visible());
    return false;
}

Unexpected<Error> unsupported(std::string_view what, const shell::Window& window) {
    return fail(fmt::format("{} is not supported by this shell (window `{}`)", what, window.label()));
}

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

Result<bool> ShellExtras::is_minimized(const shell::Window& window) { return never(window); }
Result<bool> ShellExtras::is_maximized(const shell::Window& window) { return never(window); }
Result<bool> ShellExtras::is_fullscreen(const shell::Window& window) { return never(window); }
Result<void> ShellExtras::minimize(const shell::Window& window) { return unsupported("minimising a window", window); }
Result<void> ShellExtras::maximize(const shell::Window& window) { return unsupported("maximising a window", window); }
Result<void> ShellExtras::unmaximize(const shell::Window& window) {
    return unsupported("restoring a window from maximised", window);
}
Result<shell::Size> ShellExtras::outer_size(const shell::Window& window) { return window.inner_size(); }
Result<void> ShellExtras::set_shadow(const shell::Window& window, bool) {
    // The window manager draws (or leaves out) the shadow; there is nothing to ask for.
    ORVIA_TRY(window.is_visible());
    return {};
}
Result<void> ShellExtras::set_skip_taskbar(const shell::Window& window, bool) {
    return unsupported("changing the taskbar flag after creation", window);
}
std::shared_ptr<titlebar::TitlebarWindow> ShellExtras::titlebar(const shell::Window&) {
    return std::make_shared<NoTitlebar>();
}
Result<void> ShellExtras::clip_to_rounded_bounds(const shell::Webview& webview, double) {
    return fail(fmt::format("clipping the corners of a webview is not supported by this shell (webview `{}`)",
                            webview.label()));
}

void manage_extras(const shell::AppHandle& app, std::shared_ptr<WindowExtras> chosen) {
    app.manage(std::make_shared<ManagedExtras>(ManagedExtras{std::move(chosen)}));
}

WindowExtras& extras(const shell::AppHandle& app) {
    auto managed = app.try_state<ManagedExtras>();
    if (!managed) {
        // Set up by the plugin; a caller before setup gets what the shell offers.
        static ShellExtras shell_only;
        return shell_only;
    }
    return *managed->extras;
}

}  // namespace orvia::windows
