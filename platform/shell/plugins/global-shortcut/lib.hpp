#pragma once
// The "global-shortcut" plugin, registered with no shortcuts. System-wide shortcuts are not
// grabbed on this platform: register and register_all answer that they are not supported,
// is_registered answers false, unregister and unregister_all succeed (nothing is registered).

#include <memory>

#include "platform/shell/plugin.hpp"

namespace orvia::shell::global_shortcut {

std::unique_ptr<Plugin> init();

}  // namespace orvia::shell::global_shortcut
