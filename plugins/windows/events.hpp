#pragma once
// The plugin's typed events and its side of the native window events.
//
// Events are declared with the commands (commands.cpp) and reach the interface as
// "plugin:windows:<event>":
//   "window-state-changed"  WindowStateChanged  every resize of the main window, to everyone
//   "window-destroyed"      WindowDestroyed     the main window or the indicator destroyed
//   "navigate"              Navigate            window_emit_navigate, to that window only
//   "main-window-state"     MainWindowState     declared for the interface's bindings only
// Payloads are written from their declarations, with their keys as declared (snake_case).

#include "plugins/windows/catalogue.hpp"
#include "platform/shell/app.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::windows {

inline constexpr std::string_view PLUGIN_NAME = "windows";
inline constexpr const char* NAVIGATE_EVENT = "navigate";
inline constexpr const char* WINDOW_DESTROYED_EVENT = "window-destroyed";
inline constexpr const char* MAIN_WINDOW_STATE_EVENT = "main-window-state";
inline constexpr const char* WINDOW_STATE_CHANGED_EVENT = "window-state-changed";

struct WindowStateChanged {
    OrviaWindow window;
    bool is_maximized = false;
    bool is_fullscreen = false;
    bool is_minimized = false;
    shell::JsonValue to_json() const { return json::write_value(*this); }
};
ORVIA_JSON_RECORD_AS_DECLARED(WindowStateChanged, window, is_maximized, is_fullscreen, is_minimized)

struct WindowDestroyed {
    OrviaWindow window;
    shell::JsonValue to_json() const { return json::write_value(*this); }
};
ORVIA_JSON_RECORD_AS_DECLARED(WindowDestroyed, window)

struct Navigate {
    std::string path;
    shell::JsonValue to_json() const { return json::write_value(*this); }
};
ORVIA_JSON_RECORD_AS_DECLARED(Navigate, path)

struct MainWindowState {
    std::optional<bool> left_sidebar_expanded;
    std::optional<bool> right_panel_expanded;
    shell::JsonValue to_json() const { return json::write_value(*this); }
};
ORVIA_JSON_RECORD_AS_DECLARED(MainWindowState, left_sidebar_expanded, right_panel_expanded)

// The keys the plugin's events are emitted through ("plugin:windows:<event>"); declared with
// the commands (commands.cpp).
struct WindowEvents {
    shell::EventKey<Navigate> navigate;
    shell::EventKey<WindowDestroyed> window_destroyed;
    shell::EventKey<MainWindowState> main_window_state;  // declared for the interface only; never sent
    shell::EventKey<WindowStateChanged> window_state_changed;
};
const WindowEvents& events();

// Emitters: the record as a JSON object, through its key.
[[nodiscard]] Result<void> emit_window_state_changed(const shell::AppHandle& app, const WindowStateChanged& payload);
[[nodiscard]] Result<void> emit_navigate(const shell::AppHandle& app, std::string_view target, const Navigate& payload);

// The application core's window-event hook passes every native window event here first, on
// the main thread. Resized, close requested and destroyed of "main" and "indicator" are
// handled; the event is not consumed.
void on_window_event(const shell::AppHandle& app, const shell::Window& window, const shell::WindowEvent& event);

// Body of window_emit_navigate: "navigate" with the path, unchanged, to that window only.
[[nodiscard]] WindowsResult<void> window_emit_navigate(const shell::AppHandle& app, OrviaWindow window,
                                                       std::string path);

}  // namespace orvia::windows
