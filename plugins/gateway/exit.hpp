#pragma once
// The gateway's part in the application's exit. The core asks shutdown_gateway on an exit
// request without a code (and the tray's Quit reaches it through shell::APP_REQUEST_EXIT_EVENT): the agent
// is stopped in the background and the application then exits with 0 itself, or a watchdog
// forces that exit 5 seconds later; should the event loop itself be stuck and not take that
// request up within FORCED_EXIT_GRACE, the process ends with the code. At the final exit event
// cleanup_gateway_on_exit sends the agent a last raw exit request and one SIGTERM, bounded by
// short time-outs and never waiting on the gateway's locks (the main thread blocks on it).
//
//   if (gateway::shutdown_gateway(app)) request.prevent_exit();   // on an exit without a code
//   gateway::cleanup_gateway_on_exit(app);                          // in the final exit event

#include "platform/shell/app.hpp"
#include "plugins/gateway/names.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace orvia::gateway {

class GatewayManager;

// How long the agent's stop may hold the exit back before the watchdog exits anyway.
inline constexpr std::chrono::milliseconds SHUTDOWN_WATCHDOG_DELAY{5000};
// Tests shorten it; everything else leaves it at SHUTDOWN_WATCHDOG_DELAY.
extern std::chrono::milliseconds shutdown_watchdog_delay;
// How long the event loop has, after the watchdog's forced exit request, to end the application
// before the process ends itself with that code (the loop itself may be what is stuck).
inline constexpr std::chrono::milliseconds FORCED_EXIT_GRACE{2000};
// Tests change it; everything else leaves it at FORCED_EXIT_GRACE.
extern std::chrono::milliseconds forced_exit_grace;
// Once the loop has begun the final exit, its hooks get this long from their start, whatever is
// left of the grace: their own bounds add up to more than the grace (the recorder's finish up
// to 1 s, the gateway's clean-up twice, ...), and a hook cut short can lose work.
inline constexpr std::chrono::milliseconds FINAL_HOOKS_GRACE{5000};

// The final clean-up's raw exit request.
struct FinalCleanupTimeouts {
    std::chrono::milliseconds connect{150};
    std::chrono::milliseconds write{150};
    std::chrono::milliseconds response_wait{100};
};
inline constexpr std::uint16_t FINAL_CLEANUP_DEFAULT_PORT = 51834;

// The GatewayPluginExt operations.
// True when this call started the shutdown: the caller holds its exit back, the gateway exits
// with 0 once the agent is stopped. False when a shutdown was under way already.
bool shutdown_gateway(const shell::AppHandle& app);
// Synchronous and bounded by the time-outs above; safe on the main thread inside the exit event.
void cleanup_gateway_on_exit(const shell::AppHandle& app);

// The listener of "app-request-exit" (the tray's Quit); never exits by itself.
void on_app_request_exit(const shell::AppHandle& app);
// The plugin's on-drop step: the same final clean-up.
void on_plugin_drop(const shell::AppHandle& app);

// Stops the agent, then asks for the exit with 0; starts the watchdog first.
shell::asio::awaitable<void> agent_shutdown_task(shell::AppHandle app);
shell::asio::awaitable<void> shutdown_watchdog(shell::AppHandle app);

// The manager's final clean-up: the raw exit request to its port, then one SIGTERM to the
// agent it tracks. Never waits on a lock.
void cleanup_on_exit(GatewayManager& manager);
// The request of the final clean-up, byte for byte.
std::string final_exit_request(std::uint16_t port);

}  // namespace orvia::gateway
