#pragma once
// The "nspanel" plugin: floating panels are a macOS window kind. On Linux the windows plugin
// keeps a window above the others instead, so this plugin only takes its place in the order.

#include <memory>

#include "platform/shell/plugin.hpp"

namespace orvia::shell::nspanel {

std::unique_ptr<Plugin> init();

}  // namespace orvia::shell::nspanel
