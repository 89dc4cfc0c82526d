#pragma once
// The agent supervisor: a background task that checks the agent once a second while the gateway
// should run, restarts it when it has died (at most 10 failed restarts in a row, then "error"),
// adopts a healthy agent it finds on the port, and never kills anything: a live agent that does
// not answer its health endpoint is left running. It only ever tries the lifecycle lock, so a
// start, stop or workspace operation in progress makes it skip that check.

#include "platform/shell/app.hpp"

#include <chrono>
#include <cstdint>

namespace orvia::gateway {

class GatewayManager;

inline constexpr std::uint32_t SUPERVISOR_RESTART_LIMIT = 10;

// Managed before the plugin's setup, it replaces the pause between checks (tests).
struct SupervisorOptions {
    std::chrono::milliseconds period{1000};
};

// The task's body: pause, check, until the application exits or the manager is gone.
shell::asio::awaitable<void> agent_supervisor_task(shell::AppHandle app);
// One check: nothing while the gateway should not run, skipped while the lifecycle lock is held.
shell::asio::awaitable<void> reconcile_process_state(GatewayManager& manager);
// The decisions of one check; the caller holds the lifecycle lock.
shell::asio::awaitable<void> supervise_agent_inner(GatewayManager& manager);

}  // namespace orvia::gateway
