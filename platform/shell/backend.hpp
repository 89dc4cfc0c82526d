#pragma once
// The seam between the GUI-free core and a toolkit. The core owns the models and calls the
// backend, on the main thread, to make the toolkit match them; the backend reports what the
// user and the system did through BackendHost, on the main thread as well.
//
// A backend drives the main-thread job queue from its loop: headless waits on it, GTK sets a
// waker (MainThread::set_waker) that schedules run_pending() with g_main_context_invoke.
// No toolkit type appears here.

#include "platform/base/result.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/context.hpp"
#include "platform/shell/events.hpp"
#include "platform/shell/ipc_channel.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/menu.hpp"
#include "platform/shell/tray.hpp"
#include "platform/shell/window.hpp"

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::shell {

// The states a window manager gives a window; the backend reports them (os_window_state).
struct WindowStates {
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool operator==(const WindowStates&) const = default;
};

struct WindowModel {
    WindowConfig config;  // title, sizes, flags as they are now
    std::string url;      // full URL of the window's own webview
    Position position;    // the frame's top-left
    bool visible = false;
    bool focused = false;
    WindowStates states;  // as last reported, not as last asked for
    Size frame;           // what the frame adds to the inner size; none without a frame

    Size outer_size() const { return {config.inner_size.width + frame.width, config.inner_size.height + frame.height}; }
};

struct WebviewModel {
    std::string label;
    std::string window;  // label of the window holding it
    std::string url;
    Position position;   // child webviews only
    Size size;
    std::string user_agent;
    bool child = false;  // false: the window's own webview
};

enum class WindowChange {
    Shown, Hidden, Focused, Title, Size, MinSize, Position, AlwaysOnTop, Decorations, Resizable, Url,
    SkipTaskbar,  // config.skip_taskbar holds the new value
    // Requests to the window manager; the model's states change only when it reports back.
    Minimize, Unminimize, Maximize, Unmaximize, Fullscreen, Unfullscreen,
};
std::string_view to_string(WindowChange change) noexcept;

// A webview an event goes to, and its interface handlers of that event, in the order they listened.
struct EventTarget {
    std::string webview;
    std::vector<std::uint64_t> handlers;
    bool operator==(const EventTarget&) const = default;
};

// Implemented by the core.
class BackendHost {
public:
    virtual MainThread& main_thread() = 0;
    // The user or the system changed a window (resize, move, focus, close button...).
    virtual void os_window_event(std::string_view label, WindowEvent event) = 0;
    // The window manager changed a window's states (the user did, or it answered a request).
    // A change of the maximised or full-screen state is followed by a Resized event, as the
    // window manager resizes a window it maximises; listeners then see the new states.
    virtual void os_window_state(std::string_view label, WindowStates states) = 0;
    // The frame around the window's content changed: what it adds to the inner size (logical).
    virtual void os_frame_size(std::string_view label, Size frame) = 0;
    virtual void os_page_load(std::string_view webview, PageLoad load) = 0;
    virtual void os_menu_click(const MenuItem& item, std::optional<std::string> tray_id) = 0;
    virtual void os_exit_request() = 0;
    // The display went away under the running program: the exit's final clean-up runs now, on
    // this thread, and the caller ends the process after it (the windows went with the display).
    virtual void os_display_lost() = 0;
    virtual void os_reopen() = 0;
    virtual void os_command(std::string_view full_name, nlohmann::json args, Caller caller,
                            ReplySink sink) = 0;
    // The same from the page's raw argument text, read strictly (a key given twice, nesting
    // deeper than 127 levels or a byte-order mark is refused with the reader's error).
    virtual void os_command_text(std::string_view full_name, std::string_view args_text, Caller caller,
                                 ReplySink sink) = 0;
    virtual SchemeResponse os_scheme_request(std::string_view scheme, const SchemeRequest& request) = 0;
    virtual bool is_app_url(std::string_view url) const = 0;
    // The application's identity and schemes: a toolkit registers the schemes before any page loads.
    virtual const ShellContext& context() const = 0;
    // The webview an automation session drives (created and shown through the application's
    // own path when it is not there yet): its label. Only asked for in automation mode.
    virtual Result<std::string> os_automation_webview() = 0;

protected:
    ~BackendHost() = default;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::string_view name() const = 0;
    virtual void bind(BackendHost& host) = 0;
    // Runs the loop on the main thread until quit(); returns the code given to quit().
    virtual int run_loop() = 0;
    virtual void quit(int code) = 0;

    virtual std::vector<Monitor> monitors() = 0;
    virtual Result<void> create_window(const WindowModel& window) = 0;
    virtual Result<void> update_window(const WindowModel& window, WindowChange change) = 0;
    virtual void destroy_window(const std::string& label) = 0;
    virtual Result<void> create_webview(const WebviewModel& webview) = 0;
    virtual Result<void> update_webview(const WebviewModel& webview) = 0;
    virtual void destroy_webview(const std::string& label) = 0;
    // Every emit, with the webviews that listen to it (possibly none) and, for each, the ids of
    // its interface handlers of the event (the core keeps the one table of who listens).
    virtual void deliver_event(const Event& event, const std::vector<EventTarget>& targets) = 0;
    // One message of a page's channel (ipc_channel.hpp), in the order sent. A backend that
    // cannot reach the page drops it.
    virtual void deliver_channel_message(const ChannelMessage& /*message*/) {}
    virtual void set_app_menu(const std::optional<Menu>& menu) = 0;  // also after each change
    virtual void update_tray(const TrayModel& tray) = 0;            // also after each change
    virtual void remove_tray(const std::string& id) = 0;
    // Edit actions of predefined menu items (undo, copy, ...) on the focused webview.
    virtual void predefined_action(PredefinedKind kind, const std::string& focused_window) = 0;
    // The engine behaviours blocked in every webview created from now on (the flags of the
    // prevent-default plugin: find 1, caret browsing 2, developer tools 4, downloads 8, focus
    // move 16, reload 32, view source 64, open file 128, print 256, context menu 512).
    virtual void set_blocked_behaviours(std::uint32_t /*flags*/) {}
    // Rounds the two bottom corners of a webview (a CSS clip on a transparent background where
    // the toolkit has no layer to mask). Main thread.
    virtual void clip_bottom_corners(const std::string& /*webview*/, double /*radius*/) {}
    // The paths of the files a file manager put on the clipboard (its file list only, never
    // text), in clipboard order; none when there is no such list. Main thread; `done` is called
    // once, possibly later.
    using ClipboardFilesDone = std::function<void(std::vector<std::string>)>;
    virtual void request_clipboard_files(ClipboardFilesDone done) { done({}); }
};

// How the application was started, as far as the backend must know.
struct BackendOptions {
    // WebDriver automation: the web engine answers automation-session requests from a local
    // WebDriver server, and every webview is created as automation-controlled. Off unless the
    // application was started with its automation switch. The gtk backend alone supports it.
    bool automation = false;
    // Where the web engine keeps website data (storage, cookies) and its caches; empty: the
    // engine's own defaults. The gtk backend alone uses them.
    std::filesystem::path website_data_folder;
    std::filesystem::path website_cache_folder;
    // Tray icons wait for the first page to load, or for this long when none loads; a test on a
    // busy machine waits longer. The gtk backend alone uses it.
    std::chrono::milliseconds tray_grace{2000};
};

// ORVIA_SHELL_BACKEND picks the backend: "headless", or "gtk" (the default) when it is built
// in. Defined in the orvia_shell target, which links the backends.
[[nodiscard]] Result<std::unique_ptr<Backend>> make_backend_from_environment(const BackendOptions& options = {});

struct PreparedEnvironment {
    bool session_bus = true;  // false: none found, and none will be started for this process
};

// Sets the environment defaults of the backend ORVIA_SHELL_BACKEND picks (the gtk backend's
// WebKit variables) and, with no session bus at hand, makes its absence final (no autolaunch).
// Call it before the process has a second thread: setenv may move the block that the toolkit's
// and the C library's getenv read from any thread without a lock.
PreparedEnvironment prepare_backend_environment();

}  // namespace orvia::shell
