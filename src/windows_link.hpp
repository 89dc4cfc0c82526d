#pragma once
// What the application core and the tray plugin use of window management: the plugin itself,
// showing the main window, its window-event handler and the corner clip of a webview. The
// windows plugin does not offer these yet; until it does they are done here, as narrowly as
// the callers need, and these functions are the one place to switch over.

#include "platform/base/result.hpp"
#include "platform/shell/app.hpp"

#include <memory>
#include <string>
#include <vector>

namespace orvia::windows_link {

inline constexpr const char* MAIN_LABEL = "main";

// The plugin named "windows".
std::unique_ptr<shell::Plugin> init();

// Shows and focuses the main window, creating it ("/main", centred) on its first showing.
// The error is the text callers log or drop.
[[nodiscard]] Result<shell::Window> show_main(const shell::AppHandle& app);

// Every native window event passes here first. A close request of the main window hides it:
// the application lives on in the tray.
void on_window_event(const shell::AppHandle& app, const shell::Window& window, const shell::WindowEvent& event);

// Queues the corner clip (two bottom corners, `radius` points) of a webview for the main
// thread; fails only when the job cannot be queued.
[[nodiscard]] Result<void> clip_to_rounded_bounds(const shell::AppHandle& app, const shell::Webview& webview,
                                                  double radius);

// The clips carried out so far (webview label and radius), oldest first.
struct ClipRequest {
    std::string webview;
    double radius = 0;
};
std::vector<ClipRequest> clips_done();

}  // namespace orvia::windows_link
