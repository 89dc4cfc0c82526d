/*
 * Builds a plugin that has a name but no commands or setup.
 */
#include "platform/shell/plugins/nspanel/lib.hpp"

namespace orvia::shell::nspanel {

std::unique_ptr<Plugin> init() { return PluginBuilder("nspanel").build(); }

}  // namespace orvia::shell::nspanel
