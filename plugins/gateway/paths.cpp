/*
 * Works out the folders and files the gateway uses: the `.orvia` tree in the user's home, the
 * bundled tools under `resources`, and the application data folder with its workspace setting.
 * Everything starts from a `shell::PathResolver`, and a folder it cannot give becomes a
 * `GatewayError` that `ORVIA_TRY` hands up through the callers. The workspace is the one path a
 * user can move: `resolve_for_app` takes the default tree and lets the override file replace that
 * entry. Looking up the override also creates the application data folder when it is absent; the
 * other lookups only compute paths or check that a file exists.
 */
#include "plugins/gateway/paths.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "libs/log-setup/log.hpp"
#include "platform/json/args.hpp"
#include "platform/text/io_error.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/read_user_file.hpp"
#include "platform/text/unicode_space.hpp"
#include "platform/text/utf8.hpp"

namespace orvia::gateway {

namespace {

constexpr const char* LOG_TARGET = "gateway::paths";
constexpr const char* WORKSPACE_LOG_TARGET = "gateway::workspace";

struct WorkspaceOverrideConfig {
    std::optional<std::string> workspace_dir;  // "workspaceDir"
};
ORVIA_JSON_RECORD(WorkspaceOverrideConfig, workspace_dir)

}  // namespace

std::string_view trim_unicode_space(std::string_view text) { return text::trim_unicode(text); }

// For logs and messages only: bytes that are not UTF-8 are replaced, so the text may no longer
// name the same file.
std::string path_text_lossy(const fs::path& path) { return text::to_utf8_lossy(path.native()); }

// Computes names without touching the disk, so the folders may not exist yet. A home of /home/u
// gives /home/u/.orvia/workspace.
GatewayResult<HomePaths> HomePaths::resolve(const shell::PathResolver& paths) {
    auto user_home = paths.home_dir();
    if (!user_home) return fail(GatewayError::path(std::string(HOME_FOLDER_UNKNOWN)));
    HomePaths out;
    out.home = *user_home / ".orvia";
    out.bin = out.home / "bin";
    out.skills = out.home / "skills";
    out.workspace = out.home / "workspace";
    return out;
}

GatewayResult<HomePaths> HomePaths::resolve_for_app(const shell::PathResolver& paths) {
    HomePaths out = ORVIA_TRY(resolve(paths));
    // Replaces only `workspace`; `bin` and `skills` stay under `.orvia`. An override file that
    // exists but cannot be read fails the whole call instead of falling back to the default
    // workspace.
    if (auto chosen = ORVIA_TRY(load_workspace_override(paths))) out.workspace = std::move(*chosen);
    return out;
}

GatewayResult<fs::path> resolve_resource_dir(const shell::PathResolver& paths) {
    auto folder = paths.resource_dir();
    if (!folder) return fail(GatewayError::path(std::string(UNKNOWN_PATH)));
    return *folder / "resources";
}

GatewayResult<fs::path> resource_binary(const shell::PathResolver& paths, std::string_view dir,
                                        std::string_view name) {
    fs::path path = ORVIA_TRY(resolve_resource_dir(paths)) / dir / name;
    struct stat status {};
    // Tests existence only, not the file type or execute permission. With a resource folder of
    // /opt/app, node is looked for at /opt/app/resources/node/node.
    if (::stat(path.c_str(), &status) != 0)
        return fail(GatewayError::path(fmt::format("Missing bundled binary: resources/{}/{}", dir, name)));
    return path;
}

namespace ResourcePaths {
GatewayResult<fs::path> node_binary(const shell::PathResolver& paths) { return resource_binary(paths, "node", "node"); }
GatewayResult<fs::path> python_binary(const shell::PathResolver& paths) {
    return resource_binary(paths, "python", "python");
}
GatewayResult<fs::path> uv_binary(const shell::PathResolver& paths) { return resource_binary(paths, "uv", "uv"); }
}  // namespace ResourcePaths

// Turns a failed lookup into a warning and an empty result, so one missing tool does not become an
// error for the caller. On success the name travels with its path.
std::optional<std::pair<std::string, fs::path>> resolve_runtime_tool(const shell::PathResolver& paths,
                                                                     std::string_view name,
                                                                     ToolResolver resolver) {
    auto found = resolver(paths);
    if (!found) {
        ORVIA_WARN(LOG_TARGET, "[Gateway] Failed to resolve the {} path: {}", name, found.error().display());
        return std::nullopt;
    }
    return std::pair{std::string(name), std::move(*found)};
}

GatewayResult<fs::path> app_support_dir(const shell::PathResolver& paths) {
    auto folder = paths.app_data_dir();
    if (!folder) return fail(GatewayError::path(std::string(UNKNOWN_PATH)));
    return *folder;
}

GatewayResult<void> create_folder(const fs::path& folder) {
    if (auto made = files::create_folders(folder.native()); !made) return fail(GatewayError::file(made.error()));
    return {};
}

GatewayResult<fs::path> workspace_config_path(const shell::PathResolver& paths) {
    fs::path folder = ORVIA_TRY(app_support_dir(paths));
    // Makes the folder even when the caller only wants to read, so a failure to create it also
    // fails `load_workspace_override`. The file itself is not created.
    ORVIA_TRY(create_folder(folder));
    return folder / WORKSPACE_CONFIG_FILE;
}

// Has three outcomes: an error when the file cannot be read or is not UTF-8, an empty optional
// when there is no usable setting, and otherwise the chosen path. The path is not checked for
// existence.
GatewayResult<std::optional<fs::path>> load_workspace_override(const shell::PathResolver& paths) {
    const fs::path file = ORVIA_TRY(workspace_config_path(paths));
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::optional<fs::path>();
    auto content = files::read_user_file(file, WORKSPACE_CONFIG_MAX_BYTES);
    // Named: the start's log or the interface shows it without the context.
    const auto unreadable = [&](std::string_view why) {
        return GatewayError::file_text(
            fmt::format("cannot read the workspace override file {}: {}", path_text_lossy(file), why));
    };
    if (!content) {
        const auto& failure = content.error();
        // A zero `errnum` means no system error lies behind the failure, so the reader's own
        // message is used.
        if (failure.errnum != 0) return fail(unreadable(text::io_error_text(failure.errnum)));
        return fail(unreadable(failure.message));
    }
    // Must come before parsing: bad encoding is an error, while text that fails to parse is only
    // logged and ignored.
    if (!text::is_valid_utf8(*content)) return fail(unreadable(text::INVALID_UTF8_STREAM));
    auto config = json::parse_value<WorkspaceOverrideConfig>(*content);
    if (!config) {
        ORVIA_WARN(WORKSPACE_LOG_TARGET, "{} Ignoring invalid workspace override config: path={}, error={}",
                   "[Gateway]", path_text_lossy(file), config.error().message);
        return std::optional<fs::path>();
    }
    if (config->workspace_dir && config->workspace_dir->find('\0') != std::string::npos) {
        // The C calls would cut the path at the NUL and act on another folder.
        ORVIA_WARN(WORKSPACE_LOG_TARGET, "{} Ignoring invalid workspace override config: path={}, error={}",
                   "[Gateway]", path_text_lossy(file), "workspaceDir contains a NUL byte");
        return std::optional<fs::path>();
    }
    if (!config->workspace_dir) return std::optional<fs::path>();
    // `trimmed` is a view into `config`, so it is copied into a string before the path leaves the
    // function. "  /data/ws " gives /data/ws, and a value of spaces alone counts as no override.
    const std::string_view trimmed = trim_unicode_space(*config->workspace_dir);
    if (trimmed.empty()) return std::optional<fs::path>();
    return std::optional<fs::path>(strip_verbatim_prefix(fs::path(std::string(trimmed))));
}

fs::path strip_verbatim_prefix(fs::path path) { return path; }

}  // namespace orvia::gateway
