#pragma once
// copy_file, move_path and remove_path: thin adapters over platform/fs (argument texts, the
// commands' error texts). A move never destroys its own source: a destination
// that is the source (as its own entry or as what its links lead to), lies inside it or holds
// it is refused before anything is removed.

#include <string>

#include "platform/shell/command_set.hpp"
#include "plugins/misc/file_system.hpp"

namespace orvia::misc {

struct CopyArgs {
    std::string src;
    std::string dest_dir;
};
ORVIA_JSON_RECORD(CopyArgs, src, dest_dir)

struct MoveArgs {
    std::string src;
    std::string dest;
};
ORVIA_JSON_RECORD(MoveArgs, src, dest)

// The blocking bodies, for the commands and their tests; errors are the commands' texts.
Result<std::string> copy_file_into(const std::string& source, const std::string& destination_folder);
Result<void> move_path_to(const std::string& source, const std::string& destination);
Result<void> remove_any(const std::string& path);

// The command bodies (commands.cpp declares them), each a job on the blocking pool.
namespace commands {
Result<std::string> copy_file(shell::AppHandle&, const CopyArgs& args);
Result<void> move_path(shell::AppHandle&, const MoveArgs& args);
Result<void> remove_path(shell::AppHandle&, const PathArgs& args);
}  // namespace commands

}  // namespace orvia::misc
