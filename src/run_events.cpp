/*
 * Reacts to what the running application reports: exit requests, the exit itself, a reopen, window
 * events and second launches. An exit passes through handle_run_event in up to two steps: a
 * request without a code may be held back while the gateway shuts down, and the final exit event
 * runs the clean-up that releases the sleep block and the gateway.
 */
#include "src/run_events.hpp"

#include "libs/log-setup/log.hpp"
#include "plugins/gateway/exit.hpp"
#include "plugins/misc/power_sleep.hpp"
#include "src/commands.hpp"
#include "src/lib.hpp"
#include "plugins/windows/events.hpp"
#include "plugins/windows/ext.hpp"

#include <fmt/format.h>

namespace orvia_lib {

namespace {

std::string debug_code(const std::optional<std::int32_t>& code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

// Any explicit code, 0 included, lets the exit go on at once; only a request without one asks the
// gateway to shut down.
void on_exit_requested(const shell::AppHandle& app, const shell::ExitRequestedEvent& request) {
    const std::string code = debug_code(request.code);
    ORVIA_INFO("orvia_lib", "Exit requested").field("code", log::display(code));
    if (request.code) {
        ORVIA_INFO("orvia_lib",
                   "Gateway async shutdown skipped because the exit request already carries an explicit exit code")
            .field("code", log::display(code));
        return;
    }
    const bool started = gateway::shutdown_gateway(app);
    ORVIA_INFO("orvia_lib", "Gateway shutdown decision for exit request")
        .field("shutdown_started", started)
        .field("prevent_exit", started);
    // The exit is held back only when a shutdown really began. With false nothing would be under
    // way to end the program later, so the request must pass.
    if (started) request.prevent_exit();
}

}  // namespace

void handle_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
    if (std::holds_alternative<shell::ExitEvent>(event)) {
        ORVIA_INFO("orvia_lib", "Application exiting; running final cleanup hooks");
        stop_prevent_sleep_on_exit(app);
        gateway::cleanup_gateway_on_exit(app);
    } else if (const auto* request = std::get_if<shell::ExitRequestedEvent>(&event)) {
        on_exit_requested(app, *request);
    } else if (std::holds_alternative<shell::ReopenEvent>(event)) {
        static_cast<void>(windows::OrviaWindow(windows::OrviaWindow::Main).show(app, std::nullopt));
    }
}

// The window plugin sees every event first; module windows matter here only once they are
// destroyed, not when a close is merely requested.
void on_app_window_event(shell::AppHandle& app, const shell::Window& window, const shell::WindowEvent& event) {
    windows::on_window_event(app, window, event);
    if (event.kind != shell::WindowEvent::Kind::Destroyed) return;
    const std::string& label = window.label();
    if (!label.starts_with(MODULE_WINDOW_PREFIX)) return;
    // The payload is the rest of the label after the prefix: "tessary-module-notes" sends "notes",
    // and a label equal to the prefix sends an empty string.
    app.emit_best_effort(app_events().module_window_closed, label.substr(std::string_view(MODULE_WINDOW_PREFIX).size()));
}

void on_secondary_instance(shell::AppHandle& app, std::vector<std::string> args, std::string cwd) {
    (void)cwd;
    ORVIA_INFO("orvia_lib", "Secondary instance redirected to the primary instance")
        .field("argc", static_cast<std::uint64_t>(args.size()));
    static_cast<void>(reveal_main_window(app, "secondary_instance"));
}

// Does nothing when no PowerSleepState is registered with the application.
void stop_prevent_sleep_on_exit(const shell::AppHandle& app) {
    if (auto state = app.try_state<misc::PowerSleepState>()) misc::release_on_exit(*state);
}

}  // namespace orvia_lib
