#pragma once
// The interface's TypeScript bindings, written from the plugins' catalogues: a declaration file
// with every named type, the command map the interface's `invoke` is typed by and the event map
// its `listen` is typed by.
//
//   const text = typescript_bindings({gateway::catalogue(), misc::catalogue()}, {"dialog", "store"});
//
// Commands with a catalogue are typed by name, arguments and result; a command of one of the
// shell's stock plugins without one (`untyped_plugins`) is accepted with any arguments. Events
// are typed only: `listen` takes the declared names.

#include "platform/shell/catalogue.hpp"

#include <string>
#include <vector>

namespace orvia::shell {

// The key the interface invokes a command by: "plugin:<plugin>|<command>", or the bare name for
// the application's own commands.
std::string invoke_key(const PluginCatalogue& catalogue, const CommandSignature& command);

// The shell's own "event" command set (listen, unlisten, emit, emit_to).
const PluginCatalogue& event_catalogue();

std::string typescript_bindings(const std::vector<PluginCatalogue>& catalogues,
                                const std::vector<std::string>& untyped_plugins);

}  // namespace orvia::shell
