#pragma once
// open_path and reveal_in_dir, through the opener stock plugin's operations (xdg-open started
// detached; FileManager1.ShowItems, falling back to opening the containing folder).

#include "plugins/misc/command_set.hpp"

namespace orvia::misc {

Commands open_reveal_commands();

}  // namespace orvia::misc
