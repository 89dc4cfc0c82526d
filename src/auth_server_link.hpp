#pragma once
// The "auth-server" plugin as the run routine registers it. Its real constructor has not
// landed yet; until it does this gives the plugin's frame (its command set, bodies to come).

#include "platform/shell/plugin.hpp"

#include <memory>

namespace orvia::auth_server_link {

std::unique_ptr<shell::Plugin> init();

}  // namespace orvia::auth_server_link
