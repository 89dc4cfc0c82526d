#pragma once
// open_path and reveal_in_dir, through the opener stock plugin's operations (xdg-open started
// detached; FileManager1.ShowItems, falling back to opening the containing folder).

#include <optional>
#include <string>

#include "platform/shell/command_set.hpp"
#include "plugins/misc/file_system.hpp"

namespace orvia::misc {

struct OpenArgs {
    std::string path;
    std::optional<bool> create;
};
ORVIA_JSON_RECORD(OpenArgs, path, create)

// The command bodies (commands.cpp declares them), each a job on the blocking pool.
namespace commands {
Result<void> open_path(shell::AppHandle& app, const OpenArgs& args);
Result<void> reveal_in_dir(shell::AppHandle& app, const PathArgs& args);
}  // namespace commands

}  // namespace orvia::misc
