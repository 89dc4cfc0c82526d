#pragma once
// The "helloworld" plugin: the smallest plugin with the parts of the others. `ping` -> "pong".

#include "platform/shell/plugin.hpp"

#include <memory>

namespace orvia::helloworld {

std::unique_ptr<shell::Plugin> init();

}  // namespace orvia::helloworld
