#pragma once
// The plugin's operations on the application handle: the main window's visibility record,
// floating, saved size and position, the default size; and the corner clip of a webview.
//
//   windows::WindowsPluginExt(app).window_set_floating(windows::OrviaWindow::Indicator, true);

#include "plugins/windows/catalogue.hpp"
#include "plugins/windows/titlebar.hpp"
#include "platform/shell/app.hpp"

namespace orvia::windows {

class WindowsPluginExt {
public:
    explicit WindowsPluginExt(shell::AppHandle app) : m_app(std::move(app)) {}

    // Records the main window as shown or hidden; a new session identifier for each showing.
    [[nodiscard]] WindowsResult<void> handle_main_window_visibility(bool visible) const;
    // What window_set_floating last recorded; false without a record.
    bool window_get_floating(OrviaWindow window) const;
    // Keeps the window above others (or not), then records the flag. A window that is not
    // open is success, and nothing is recorded.
    [[nodiscard]] WindowsResult<void> window_set_floating(OrviaWindow window, bool floating) const;
    // Saves the size and position of every open window; never fails.
    [[nodiscard]] WindowsResult<void> window_save_state() const;
    // Applies the saved size and position to the window, then the minimum-size clamp.
    [[nodiscard]] WindowsResult<void> window_restore_state(OrviaWindow window) const;
    // 1200 x 800 for the main window, 280 x 34 for the indicator.
    [[nodiscard]] WindowsResult<void> window_resize_default(OrviaWindow window) const;

private:
    shell::AppHandle m_app;
};

// Hands the main thread one job that clips the webview's corners with `radius` points; success
// as soon as the job is queued. How the clip is done is the backend's (WindowExtras).
[[nodiscard]] Result<void> clip_to_rounded_bounds(const shell::AppHandle& app, const shell::Webview& webview,
                                                  double radius);

// The title-bar layout refresh for a newly created main window: a background task, or one
// info line where the window has no native title-bar buttons.
void start_main_window_layout_refresh(const shell::AppHandle& app, const shell::Window& window);

// The main thread's one resize-observer slot of the application (managed by the plugin).
titlebar::ObserverSlot& observer_slot(const shell::AppHandle& app);

}  // namespace orvia::windows
