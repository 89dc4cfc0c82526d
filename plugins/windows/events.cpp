/*
 * Answers the native window events and sends the plugin's typed events. A resize of the main
 * window leads to a fresh state report, its close request is turned into hiding, and a destroyed
 * window loses its entry in the managed State before the interface hears of it. The handlers have
 * no caller to answer, so no error leaves them; the emitters and window_emit_navigate hand theirs
 * back as results.
 */
#include "plugins/windows/events.hpp"

#include "plugins/windows/ext.hpp"
#include "plugins/windows/extras.hpp"
#include "plugins/windows/state.hpp"

#include "libs/log-setup/log.hpp"

namespace orvia::windows {

namespace {

constexpr const char* LOG_TARGET = "windows::events";

void handle_resized(const shell::AppHandle& app, const shell::Window& window) {
    // Resizes of other windows are dropped here, so the payload below can name Main without
    // looking at the label again.
    if (window.label() != OrviaWindow(OrviaWindow::Main).label()) return;
    const std::shared_ptr<WindowExtras> more = extras(app);
    // A question that fails counts as false.
    const WindowStateChanged payload{OrviaWindow::Main, more->is_maximized(window).value_or(false),
                                     more->is_fullscreen(window).value_or(false),
                                     more->is_minimized(window).value_or(false)};
    if (auto sent = emit_window_state_changed(app, payload); !sent)
        ORVIA_WARN(LOG_TARGET, "Failed to emit the window-state-changed event: {}", debug_form(sent.error()));
}

void handle_close_requested(const shell::AppHandle& app, const shell::Window& window, const shell::WindowEvent& event) {
    const auto kind = OrviaWindow::from_label(window.label());
    if (!kind) {
        ORVIA_WARN(LOG_TARGET, "Failed to parse the window label: {}", "VariantNotFound");
        return;
    }
    if (*kind != OrviaWindow::Main) return;  // the indicator closes in the usual way
    ORVIA_INFO(LOG_TARGET, "Received a close request for the main window");
    const WindowsPluginExt ext(app);
    // Saved before the window is hidden. A failed save is only logged, because the user's close
    // request has to be carried out either way.
    if (auto saved = ext.window_save_state(); !saved)
        ORVIA_ERROR(LOG_TARGET, "Failed to save the window state: {}", saved.error().debug());
    // When hiding fails the close goes ahead: better closed than stuck on screen.
    if (!window.hide()) return;
    // Reached only once the window is hidden. The prevented close keeps the window alive, so a
    // later OrviaWindow::show finds it again instead of creating a new one.
    event.close.prevent_close();
    if (auto recorded = ext.handle_main_window_visibility(false); !recorded)
        ORVIA_ERROR(LOG_TARGET, "Failed to update the main window visibility state: {}", recorded.error().debug());
}

void handle_destroyed(const shell::AppHandle& app, const shell::Window& window) {
    const auto kind = OrviaWindow::from_label(window.label());
    if (!kind) {
        ORVIA_WARN(LOG_TARGET, "Failed to parse the window label: {}", "VariantNotFound");
        return;
    }
    // Removed before the event goes out, so that a listener which asks back does not meet the old
    // entry.
    app.state<State>().remove(*kind);
    app.emit_best_effort(events().window_destroyed, WindowDestroyed{*kind});
    // Only the main window's own end hides it; the indicator's says nothing about it.
    if (*kind != OrviaWindow::Main) return;
    // Needed besides the record made on a close request: when hide() fails there, the handler
    // returns before recording anything and the window ends here.
    if (auto recorded = WindowsPluginExt(app).handle_main_window_visibility(false); !recorded)
        ORVIA_ERROR(LOG_TARGET, "Failed to update the main window visibility state: {}", recorded.error().debug());
}

}  // namespace

Result<void> emit_window_state_changed(const shell::AppHandle& app, const WindowStateChanged& payload) {
    return app.emit(events().window_state_changed, payload);
}

Result<void> emit_navigate(const shell::AppHandle& app, std::string_view target, const Navigate& payload) {
    return app.emit_to(target, events().navigate, payload);
}

void on_window_event(const shell::AppHandle& app, const shell::Window& window, const shell::WindowEvent& event) {
    switch (event.kind) {
    case shell::WindowEvent::Kind::Resized: handle_resized(app, window); return;
    case shell::WindowEvent::Kind::CloseRequested: handle_close_requested(app, window, event); return;
    case shell::WindowEvent::Kind::Destroyed: handle_destroyed(app, window); return;
    default: return;
    }
}

WindowsResult<void> window_emit_navigate(const shell::AppHandle& app, OrviaWindow window, std::string path) {
    // A failed lookup returns its error from this line; a window that is not open is success with
    // nothing sent.
    if (!ORVIA_TRY(window.get(app))) return {};
    if (auto sent = emit_navigate(app, window.label(), Navigate{std::move(path)}); !sent)
        return fail(shell_error(sent.error()));
    return {};
}

}  // namespace orvia::windows
