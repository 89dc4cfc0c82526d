/*
 * Switches the agent's workspace to another folder and back, with the choice kept in one small
 * JSON file. Applying runs in a fixed order: check the text, create the folder, compare real
 * paths, copy the current workspace, and only then write the override, so a failure at any earlier
 * step leaves the previous choice in force. Clearing removes that file and makes sure the home's
 * own workspace folder exists. The path comparisons rely on canonical_workspace_dir having
 * resolved links and trailing slashes first.
 */
#include "plugins/gateway/workspace.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file_copy.hpp"
#include "platform/fs/tree_copy.hpp"
#include "platform/json/write.hpp"
#include "plugins/gateway/paths.hpp"
#include "platform/text/io_error.hpp"
#include "platform/text/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace orvia::gateway {

namespace fs = std::filesystem;

namespace {

GatewayError code_error(std::string_view code) { return GatewayError::path(std::string(code)); }
GatewayError file_error(const std::error_code& error) { return GatewayError::file(error.value()); }

// Whole components: "/a/bc" does not lie inside "/a/b".
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    // For outer "/a/b" and inner "/a/b/c" the walk uses up outer and stops at "c", so the result
    // is true; for equal paths both ends are reached and it is false. Pass canonical paths: a
    // trailing slash counts as an extra empty component, so "/a/b/" would lie inside "/a/b".
    auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end() && inner_at != inner.end();
}

}  // namespace

nlohmann::ordered_json to_json(const WorkspaceApplyResult& result) { return json::write_value(result); }

nlohmann::ordered_json to_json(const WorkspaceClearResult& result) { return json::write_value(result); }

// fs::canonical needs the path to exist, so a missing folder comes back as the system's file
// error, while an existing path that is no directory gives WORKSPACE_PATH_INVALID.
GatewayResult<fs::path> canonical_workspace_dir(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) return fail(file_error(error));
    if (!fs::is_directory(resolved, error)) return fail(code_error(WORKSPACE_PATH_INVALID));
    return resolved;
}

GatewayResult<std::uint64_t> copy_workspace_tree(const fs::path& source, const fs::path& target) {
    files::TreeCopyOptions options{
        .links = files::TreeLinks::Skip,
        .skipped_names = {},
        .copy_file = [](const std::string& from, const std::string& to) -> files::FileResult<bool> {
            ORVIA_TRY(files::copy_file(from, to));
            return true;
        },
        .skipped =
            [](const std::string& path) {
                ORVIA_WARN("gateway::workspace", "{} Skipped non-regular workspace entry during copy: path={}",
                           "[Gateway]", path);
            },
    };
    auto copied = files::copy_tree(source.native(), target.native(), options);
    if (!copied) return fail(GatewayError::file(copied.error()));
    return *copied;
}

// The callback only logs what the writer warns about; it is the returned error alone that becomes
// a failure here.
GatewayResult<void> write_atomically(const fs::path& path, std::string_view bytes) {
    auto written = files::write_atomically(path.native(), bytes, files::UMASKED_FILE, [](const std::string& warning) {
        ORVIA_WARN("gateway::workspace", "{} {}", "[Gateway]", warning);
    });
    if (!written) return fail(GatewayError::file(written.error()));
    return {};
}

GatewayResult<void> save_workspace_override(const shell::PathResolver& paths, const fs::path& chosen) {
    const fs::path file = ORVIA_TRY(workspace_config_path(paths));
    const nlohmann::ordered_json config{{"workspaceDir", path_text_lossy(chosen)}};
    // dump in its default mode throws on invalid UTF-8, so the path has to be converted to valid
    // text before it gets here.
    return write_atomically(file, config.dump(2));
}

GatewayResult<WorkspaceApplyResult> apply_workspace_directory(const shell::PathResolver& paths, std::string_view directory) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string_view trimmed = trim_unicode_space(directory);
    // A NUL would cut the path short in every system call below.
    if (trimmed.empty() || trimmed.front() != '/' || trimmed.find('\0') != std::string_view::npos)
        return fail(code_error(WORKSPACE_PATH_INVALID));
    const fs::path chosen{std::string(trimmed)};

    // The source of the copy is the workspace in force, override included, whereas the home below
    // is resolved without regard to it.
    const fs::path current = ORVIA_TRY(HomePaths::resolve_for_app(paths)).workspace;
    const fs::path home = ORVIA_TRY(HomePaths::resolve(paths)).home;
    // Must come before the real paths are taken, since those need an existing folder. A choice
    // refused further down therefore stays on disk, empty if it was new.
    ORVIA_TRY(create_folder(chosen));

    const fs::path current_real = ORVIA_TRY(canonical_workspace_dir(current));
    const fs::path chosen_real = ORVIA_TRY(canonical_workspace_dir(chosen));
    const fs::path home_real = ORVIA_TRY(canonical_workspace_dir(home));
    if (chosen_real == current_real) return fail(code_error(WORKSPACE_SAME_PATH));
    // Copying into a folder inside the source would make the tree walk meet its own output.
    if (lies_inside(chosen_real, current_real)) return fail(code_error(WORKSPACE_PATH_NESTED));
    if (lies_inside(current_real, chosen_real)) return fail(code_error(WORKSPACE_PATH_ANCESTOR));
    // Comes after the ancestor test, so the home itself gets that code while the default workspace
    // is in force. Under an override elsewhere, the default workspace is refused here too: the way
    // back to it is clear_workspace_override.
    if (chosen_real == home_real || lies_inside(chosen_real, home_real)) return fail(code_error(WORKSPACE_PATH_INVALID));

    const std::uint64_t copied = ORVIA_TRY(copy_workspace_tree(current, chosen));
    // Recorded last: if the copy fails, the old override still holds, though files already copied
    // are not removed here.
    ORVIA_TRY(save_workspace_override(paths, chosen));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    ORVIA_INFO("gateway::workspace",
               "{} Applied workspace directory override: source={}, target={}, copied_files={}, elapsed_ms={}",
               "[Gateway]", current.string(), chosen.string(), copied, elapsed.count());
    return WorkspaceApplyResult{path_text_lossy(chosen), copied};
}

GatewayResult<std::string> clear_workspace_override(const shell::PathResolver& paths) {
    const fs::path file = ORVIA_TRY(workspace_config_path(paths));
    struct stat info{};
    // An absent file counts as already cleared. errno is read directly after the failing unlink,
    // before another call can change it.
    if (::stat(file.c_str(), &info) == 0 && ::unlink(file.c_str()) != 0) return fail(GatewayError::file(errno));
    const fs::path workspace = ORVIA_TRY(HomePaths::resolve(paths)).home / "workspace";
    ORVIA_TRY(create_folder(workspace));
    ORVIA_INFO("gateway::workspace", "{} Cleared workspace directory override: workspace={}", "[Gateway]",
               workspace.string());
    return path_text_lossy(workspace);
}

}  // namespace orvia::gateway
