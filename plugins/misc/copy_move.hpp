#pragma once
// copy_file, move_path and remove_path. A move never destroys its own source: a destination
// that is the source (as its own entry or as what its links lead to), lies inside it or holds
// it is refused before anything is removed.

#include "plugins/misc/command_set.hpp"

namespace orvia::misc {

Commands copy_move_commands();

// The blocking bodies, for the commands and their tests; errors are the commands' texts.
Result<std::string> copy_file_into(const std::string& source, const std::string& destination_folder);
Result<void> move_path_to(const std::string& source, const std::string& destination);
Result<void> remove_any(const std::string& path);

}  // namespace orvia::misc
