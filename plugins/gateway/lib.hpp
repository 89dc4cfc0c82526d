#pragma once
// The "gateway" plugin: its constructor, whose setup creates the GatewayManager (managed state)
// and starts the agent at once (early_start_task), its command set, its listener of the tray's
// exit request and the two operations of GatewayPluginExt that the exit sequence calls.
// A GatewayOptions managed before the plugin's setup replaces the default timings (tests).

#include "platform/shell/app.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace orvia::gateway {

class GatewayManager;

inline constexpr const char* EXIT_STARTED_EVENT = "app-exit-started";
inline constexpr const char* REQUEST_EXIT_EVENT = "app-request-exit";

// Set once an exit is under way; exactly one shutdown_gateway call in the process sees it clear.
extern std::atomic<bool> EXIT_IN_PROGRESS;

// How long the shutdown may take before the watchdog exits anyway (5 s).
extern std::chrono::milliseconds shutdown_watchdog_delay;

std::unique_ptr<shell::Plugin> init();

// One start of the agent, right after setup; a failure is logged and left to the supervisor.
shell::asio::awaitable<void> early_start_task(std::shared_ptr<GatewayManager> manager);

// The GatewayPluginExt operations.
// True when this call started the shutdown; the application then exits with 0 once it is done.
bool shutdown_gateway(const shell::AppHandle& app);
// Synchronous and bounded; the last step of the final exit.
void cleanup_gateway_on_exit(const shell::AppHandle& app);

// The listener of "app-request-exit" registered by the setup step.
void on_app_request_exit(const shell::AppHandle& app);

}  // namespace orvia::gateway
