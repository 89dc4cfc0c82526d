#pragma once
// The "gateway" command set: six asynchronous commands, each a thin body around one operation of
// the manager or the workspace module. A failed operation answers with its GatewayError's display
// text. Each command is declared once (platform/shell/command_set.hpp): that declaration gives the
// invoke table and the catalogue the interface's bindings are generated from.

#include "platform/shell/command_set.hpp"
#include "plugins/gateway/error.hpp"
#include "plugins/gateway/names.hpp"

#include <cstddef>

namespace orvia::gateway {

// The commands in table order, the named types GatewayInfo, GatewayStatus, WorkspaceApplyResult
// and WorkspaceClearResult, and the events "gateway:status-changed" and "app-exit-started".
const shell::CommandSet& command_set();

inline const shell::PluginCatalogue& catalogue() { return command_set().catalogue(); }
inline shell::CommandTable command_table() { return command_set().table(); }

}  // namespace orvia::gateway
