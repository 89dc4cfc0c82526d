#pragma once
// The shell's own "event" command set: the interface's listen, unlisten, emit and emit_to.

#include "platform/shell/catalogue.hpp"
#include "platform/shell/plugin.hpp"

#include <memory>

namespace orvia::shell::detail {
std::unique_ptr<Plugin> make_event_plugin();
// Its commands, for the interface's bindings.
const PluginCatalogue& event_plugin_catalogue();
}
