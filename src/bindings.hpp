#pragma once
// What the interface's generated bindings are written from: the catalogue of the application's
// own commands, of each of our own plugins and of the shell's command sets the interface calls
// (event, autostart, updater, deep-link), and the names of the other stock plugins, which the
// interface may call untyped.

#include "platform/shell/catalogue.hpp"

#include <string>
#include <vector>

namespace orvia_lib {

std::vector<orvia::shell::PluginCatalogue> interface_catalogues();
// The registered plugins that bring no catalogue (the rest of the shell's stock plugins).
std::vector<std::string> untyped_plugin_names();

}  // namespace orvia_lib
