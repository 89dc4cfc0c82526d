#pragma once
// The "gateway" command set: thin bodies around the manager's operations. A failed operation
// answers with its GatewayError's display text.

#include "platform/shell/commands.hpp"

namespace orvia::gateway {

// get_gateway_info, gateway_start, gateway_stop, gateway_restart; the names of
// context/commands/gateway.txt that no body answers yet fail as not yet available.
shell::CommandTable command_table();

}  // namespace orvia::gateway
