#pragma once
// The "helloworld" plugin: the smallest plugin with the parts of the others. `ping` -> "pong".

#include "platform/shell/command_set.hpp"
#include "platform/shell/plugin.hpp"

#include <memory>

namespace orvia::helloworld {

std::unique_ptr<shell::Plugin> init();

// The one command, ping, declared once (platform/shell/command_set.hpp).
const shell::CommandSet& command_set();
inline const shell::PluginCatalogue& catalogue() { return command_set().catalogue(); }

}  // namespace orvia::helloworld
