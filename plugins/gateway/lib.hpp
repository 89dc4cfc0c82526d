#pragma once
// The "gateway" plugin: its constructor, whose setup prepares the agent home, creates the
// GatewayManager (managed state), starts the agent at once (early_start_task) and the one-second
// supervisor, and listens for the tray's exit request; its six commands with their typed
// catalogue for the interface's bindings; and its on-drop step (exit.hpp).
// A GatewayOptions or SupervisorOptions managed before the plugin's setup replaces the default
// timings (tests).

#include "platform/shell/app.hpp"
#include "plugins/gateway/names.hpp"

#include <atomic>
#include <memory>
#include <span>
#include <string_view>

namespace orvia::gateway {

class GatewayManager;

std::unique_ptr<shell::Plugin> init();

// One start of the agent, right after setup; a failure is logged and left to the supervisor.
shell::asio::awaitable<void> early_start_task(std::shared_ptr<GatewayManager> manager);

}  // namespace orvia::gateway
