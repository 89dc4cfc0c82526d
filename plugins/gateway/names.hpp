#pragma once
// What the gateway's modules share with its front door (lib, commands): the plugin's name, the
// port setting's name, the exit flag and the keys its events go out through. The modules include
// this, not lib.hpp or commands.hpp, so that nothing inside the plugin reaches back up to its entry.

#include "platform/shell/events.hpp"
#include "plugins/gateway/error.hpp"

#include <atomic>
#include <cstddef>
#include <string_view>

namespace orvia::gateway {

inline constexpr std::string_view PLUGIN_NAME = "gateway";
// Development and test setting: the port the first agent start tries instead of 51834.
inline constexpr const char* AGENT_PORT_ENV = "ORVIA_AGENT_PORT";

// Set once an exit is under way and never cleared; while set no agent is started or restarted.
// Exactly one shutdown_gateway call in the process sees it clear.
extern std::atomic<bool> EXIT_IN_PROGRESS;

// "app-exit-started": the agent is being stopped for the exit.
inline constexpr const char* EXIT_STARTED_EVENT = "app-exit-started";

// The keys the gateway's events are emitted through; declared with the commands (commands.cpp).
struct GatewayEvents {
    shell::EventKey<GatewayInfo> status_changed;
    shell::EventKey<std::nullptr_t> exit_started;
};
const GatewayEvents& events();

}  // namespace orvia::gateway
