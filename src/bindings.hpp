#pragma once
// What the interface's generated bindings are written from: the catalogue of the application's
// own commands and of each of our own plugins, and the names of the stock plugins the interface
// may call untyped.

#include "platform/shell/catalogue.hpp"

#include <string>
#include <vector>

namespace orvia_lib {

std::vector<orvia::shell::PluginCatalogue> interface_catalogues();
// The registered plugins that bring no catalogue (the shell's stock plugins), and the shell's
// own "event" command set.
std::vector<std::string> untyped_plugin_names();

}  // namespace orvia_lib
