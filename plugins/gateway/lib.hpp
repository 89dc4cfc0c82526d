#pragma once
// The "gateway" plugin as far as the application core needs it now: its constructor, its
// command set (bodies still to come), its listener of the tray's exit request and the two
// operations of GatewayPluginExt that the exit sequence calls. It manages no agent state yet,
// so there is never an agent to stop.

#include "platform/shell/app.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace orvia::gateway {

inline constexpr const char* EXIT_STARTED_EVENT = "app-exit-started";
inline constexpr const char* REQUEST_EXIT_EVENT = "app-request-exit";

// Set once an exit is under way; exactly one shutdown_gateway call in the process sees it clear.
extern std::atomic<bool> EXIT_IN_PROGRESS;

// How long the shutdown may take before the watchdog exits anyway (5 s).
extern std::chrono::milliseconds shutdown_watchdog_delay;

std::unique_ptr<shell::Plugin> init();

// The GatewayPluginExt operations.
// True when this call started the shutdown; the application then exits with 0 once it is done.
bool shutdown_gateway(const shell::AppHandle& app);
// Synchronous and bounded; the last step of the final exit.
void cleanup_gateway_on_exit(const shell::AppHandle& app);

// The listener of "app-request-exit" registered by the setup step.
void on_app_request_exit(const shell::AppHandle& app);

}  // namespace orvia::gateway
