#pragma once
// The three places the gateway works with, looked up afresh at every call (nothing cached):
// the agent home ~/.orvia with bin, skills and workspace; the bundled executables under the
// resource folder's "resources" ("resources/<dir>/<name>"); and the application-support folder
// ($XDG_DATA_HOME/app.orvia on Linux), which holds "workspace.json" and "auth.json".
//
//   auto home = ORVIA_TRY(HomePaths::resolve_for_app(app.path()));   // override applied
//   auto agent = ORVIA_TRY(resource_binary(app.path(), "agent", "orvia-agent"));

#include "plugins/gateway/error.hpp"
#include "platform/shell/paths.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvia::gateway {

namespace fs = std::filesystem;

inline constexpr std::string_view HOME_FOLDER_UNKNOWN = "Can't access your app folder";
inline constexpr std::string_view UNKNOWN_PATH = "unknown path";
inline constexpr std::string_view WORKSPACE_CONFIG_FILE = "workspace.json";
// The override file is a few lines; anything far larger is not ours.
inline constexpr std::size_t WORKSPACE_CONFIG_MAX_BYTES = 1024 * 1024;

struct HomePaths {
    fs::path home;       // ~/.orvia
    fs::path bin;        // home/bin
    fs::path skills;     // home/skills
    fs::path workspace;  // home/workspace, or the override

    // The default layout; touches no file. No home folder: Path "Can't access your app folder".
    static GatewayResult<HomePaths> resolve(const shell::PathResolver& paths);
    // resolve(), then the workspace override of "workspace.json" in place of `workspace`.
    static GatewayResult<HomePaths> resolve_for_app(const shell::PathResolver& paths);
};

// The shell's resource folder joined with "resources"; Path "unknown path" when it has none.
GatewayResult<fs::path> resolve_resource_dir(const shell::PathResolver& paths);
// resources/<dir>/<name> when a status query of it succeeds (any kind of entry), else Path
// "Missing bundled binary: resources/{dir}/{name}".
GatewayResult<fs::path> resource_binary(const shell::PathResolver& paths, std::string_view dir,
                                        std::string_view name);

namespace ResourcePaths {
GatewayResult<fs::path> node_binary(const shell::PathResolver& paths);
GatewayResult<fs::path> python_binary(const shell::PathResolver& paths);
GatewayResult<fs::path> uv_binary(const shell::PathResolver& paths);
}  // namespace ResourcePaths

// A resolver of one runtime tool, as ResourcePaths has them.
using ToolResolver = GatewayResult<fs::path> (*)(const shell::PathResolver&);
// (name, path) of a tool found in the resource folder; a missing one is logged (WARN) and none.
std::optional<std::pair<std::string, fs::path>> resolve_runtime_tool(const shell::PathResolver& paths,
                                                                     std::string_view name,
                                                                     ToolResolver resolver);

// Creates the folder with all missing parents, mode 0777 before the umask; an existing folder is
// no error. Fails with the system's own error of the mkdir that failed ("File exists" for a file
// of that name, "Not a directory" for a file among the parents).
GatewayResult<void> create_folder(const fs::path& folder);

// The application-support folder (not created). No home folder: Path "unknown path".
GatewayResult<fs::path> app_support_dir(const shell::PathResolver& paths);
// app_support_dir()/workspace.json; the folder is created (with its parents) at every use.
GatewayResult<fs::path> workspace_config_path(const shell::PathResolver& paths);
// The override of "workspace.json": its "workspaceDir" trimmed of Unicode white space, or none
// (no file, null, missing or blank; an invalid file is logged and ignored). An unreadable file
// or one that is not UTF-8 is a File error.
GatewayResult<std::optional<fs::path>> load_workspace_override(const shell::PathResolver& paths);
// The identity on this platform (no verbatim prefixes).
fs::path strip_verbatim_prefix(fs::path path);

// Trims the Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
// A path as text for the interface and the agent: invalid UTF-8 replaced by U+FFFD.
std::string path_text_lossy(const fs::path& path);

}  // namespace orvia::gateway
