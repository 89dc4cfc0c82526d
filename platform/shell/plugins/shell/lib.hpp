#pragma once
// The "shell" plugin. open {path, with?} opens an address with the desktop's default
// application; only mailto:, tel:, http:// and https:// addresses are accepted, and "with" is
// refused. execute, kill, spawn and stdin_write answer that they are not supported on this
// platform: the interface never starts programs.

#include <memory>

#include "platform/shell/plugin.hpp"
#include "platform/shell/plugins/opener/opener.hpp"

namespace orvia::shell::shell_commands {

std::unique_ptr<Plugin> init(opener::OpenerSettings settings = {});

}  // namespace orvia::shell::shell_commands
