#pragma once
// The workspace override: the folder the user chose for the agent's workspace, remembered in
// "workspace.json" in the application-support folder. Applying validates the folder, creates it,
// copies the current workspace into it and then records it; clearing forgets it, so the home's
// "workspace" is used again. Neither touches the agent: it picks the folder up at its next start.
// The callers hold the gateway's lifecycle lock for the whole operation.

#include "plugins/gateway/error.hpp"
#include "platform/shell/paths.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvia::gateway {

// Validation failures reach the interface as these bare codes.
inline constexpr std::string_view WORKSPACE_PATH_INVALID = "WORKSPACE_PATH_INVALID";
inline constexpr std::string_view WORKSPACE_SAME_PATH = "WORKSPACE_SAME_PATH";
inline constexpr std::string_view WORKSPACE_PATH_NESTED = "WORKSPACE_PATH_NESTED";
inline constexpr std::string_view WORKSPACE_PATH_ANCESTOR = "WORKSPACE_PATH_ANCESTOR";

struct WorkspaceApplyResult {
    std::string workspace_dir;  // as accepted: trimmed, not resolved
    std::uint64_t copied_files = 0;
};
ORVIA_JSON_RECORD(WorkspaceApplyResult, workspace_dir, copied_files)
struct WorkspaceClearResult {
    std::string workspace_dir;  // the home's default "workspace"
};
ORVIA_JSON_RECORD(WorkspaceClearResult, workspace_dir)
nlohmann::ordered_json to_json(const WorkspaceApplyResult& result);
nlohmann::ordered_json to_json(const WorkspaceClearResult& result);

GatewayResult<WorkspaceApplyResult> apply_workspace_directory(const shell::PathResolver& paths, std::string_view directory);
// The default workspace folder as text.
GatewayResult<std::string> clear_workspace_override(const shell::PathResolver& paths);

// Copies the regular files of `source` into `target`, subfolders included; links, sockets,
// FIFOs and devices are skipped with a warning. The number of files copied.
GatewayResult<std::uint64_t> copy_workspace_tree(const std::filesystem::path& source,
                                                 const std::filesystem::path& target);
// The real path of an existing directory.
GatewayResult<std::filesystem::path> canonical_workspace_dir(const std::filesystem::path& path);
GatewayResult<void> save_workspace_override(const shell::PathResolver& paths, const std::filesystem::path& chosen);
// Replaces the file in one step through a temporary sibling flushed to disk first.
GatewayResult<void> write_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orvia::gateway
