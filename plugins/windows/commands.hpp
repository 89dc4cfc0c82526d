#pragma once
// The "windows" command set: 19 commands, each reading "window" (and at most one further
// argument), running one window operation and answering its result or the error's display
// text, and the plugin's four typed events. Each is declared once
// (platform/shell/command_set.hpp): that declaration gives the invoke table and the catalogue
// the interface's bindings are generated from.

#include "platform/shell/command_set.hpp"
#include "plugins/windows/events.hpp"

namespace orvia::windows {

// The commands in table order (each body runs as its own task on the runtime), the named types
// OrviaWindow, OrviaWindowKind, KnownPosition and the event payloads, and the events
// "navigate", "window-destroyed", "main-window-state" and "window-state-changed" (emitted as
// "plugin:windows:<event>").
const shell::CommandSet& command_set();

inline const shell::PluginCatalogue& catalogue() { return command_set().catalogue(); }
inline shell::CommandTable command_table() { return command_set().table(); }


}  // namespace orvia::windows
