/*
 * Prepares the agent's home on disk: creates its folders, mirrors the bundled configuration into
 * it, deletes retired presets and installs the native host executable. init_home_dir runs these
 * steps in that order, and both the mirror and the host deployment ask needs_copy first, so an
 * unchanged file is not rewritten. Errors travel up as results and end the sequence, except that a
 * missing configuration folder or a failed host deployment is only logged. Nothing is remembered
 * between calls; what is on disk decides what a run does.
 */
#include "plugins/gateway/home.hpp"

#include "libs/log-setup/log.hpp"
#include "plugins/gateway/paths.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/descriptor.hpp"
#include "platform/fs/file_copy.hpp"
#include "platform/fs/tree_copy.hpp"
#include "platform/fs/user_file.hpp"
#include "platform/text/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace orvia::gateway {

namespace fs = std::filesystem;

namespace {

// Bytes read from each file per round; needs_copy holds two such blocks, so 128 KiB for the length
// of one comparison.
constexpr std::size_t COMPARE_BLOCK = 64 * 1024;

// Picks up errno at the moment of the call, so it has to follow the failed system call directly,
// before another call can overwrite the value.
GatewayError errno_error() { return GatewayError::file(errno); }

// stat follows links, so a dangling link counts as absent, and so does a path that cannot be
// reached for lack of permission.
bool status_ok(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

GatewayError file_error(const files::FileError& error) {
    return GatewayError::file(error);
}

GatewayResult<void> copy_over(const fs::path& source, const fs::path& target) {
    if (auto copied = files::copy_file(source.native(), target.native()); !copied) return fail(file_error(copied.error()));
    return {};
}

// Names the folder, and what stands in its way when a file does.
GatewayError folder_error(const fs::path& folder, const GatewayError& error) {
    std::string blocker;
    // Climbs to the nearest ancestor that exists. For "/a/b/c" where "/a/b" is a regular file, the
    // first stat fails, the second succeeds on a non-folder, and the message names "/a/b". If the
    // nearest existing ancestor is a folder, `blocker` stays empty and the error text stands
    // alone. The loop ends at the root, which has no relative part.
    for (fs::path at = folder; at.has_relative_path(); at = at.parent_path()) {
        struct stat info{};
        if (::stat(at.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) blocker = at.string() + " is not a folder: ";
            break;
        }
    }
    return GatewayError::file_text("cannot create the folder " + folder.string() + ": " + blocker + error.text());
}

}  // namespace

// The cheapest test that can settle the answer comes first: existence, then size and type, then
// content. A missing source is an error only when the target exists; with no target the answer is
// already true and the copy itself meets the problem.
GatewayResult<bool> needs_copy(const fs::path& source, const fs::path& target) {
    if (!status_ok(target)) return true;
    struct stat source_info{}, target_info{};
    if (::stat(source.c_str(), &source_info) != 0) return fail(errno_error());
    if (::stat(target.c_str(), &target_info) != 0) return fail(errno_error());
    // A size of 10 bytes against 12 is settled here without opening either file. A target that is
    // not a regular file, such as a folder, also counts as different.
    if (source_info.st_size != target_info.st_size || !S_ISREG(target_info.st_mode)) return true;

    // The agent home is open to other programs: a FIFO put in place of the host must not hold
    // the start.
    auto source_fd = files::open_user_file(source.native(), O_RDONLY);
    if (!source_fd) return fail(file_error(source_fd.error()));
    auto target_fd = files::open_user_file(target.native(), O_RDONLY);
    if (!target_fd) return fail(file_error(target_fd.error()));

    // On the heap: a thread-local buffer would be resident in every thread of the process (the
    // toolkit's and the web engine's too) for a comparison made a few times per start.
    const auto source_block = std::make_unique_for_overwrite<char[]>(COMPARE_BLOCK);
    const auto target_block = std::make_unique_for_overwrite<char[]>(COMPARE_BLOCK);
    for (;;) {
        // Both files advance by the same block size, and two reads of 0 mean they ended together.
        // Two equal files of 100 KiB give reads of 65536, 36864 and 0 bytes, then false. Unequal
        // read counts are taken as a difference, which at worst costs one extra copy.
        const ssize_t from_source = ::read(source_fd->get(), source_block.get(), COMPARE_BLOCK);
        if (from_source < 0) return fail(errno_error());
        const ssize_t from_target = ::read(target_fd->get(), target_block.get(), COMPARE_BLOCK);
        if (from_target < 0) return fail(errno_error());
        if (from_source != from_target) return true;
        if (from_source == 0) return false;
        if (!std::equal(source_block.get(), source_block.get() + from_source, target_block.get())) return true;
    }
}

GatewayResult<std::uint64_t> sync_resource_dir(const fs::path& source, const fs::path& target) {
    // The bundled configuration may be made of links: each stands for what it points to.
    files::TreeCopyOptions options{
        .links = files::TreeLinks::Follow,
        .skipped_names = MIRROR_SKIPPED_NAMES,
        .copy_file = [](const std::string& from, const std::string& to) -> files::FileResult<bool> {
            // The inner lambda exists so that ORVIA_TRY can return a GatewayResult, while
            // copy_tree expects a FileResult; the outer one converts the error. False reports a
            // file left as it was, true one that was written.
            auto copied = [&]() -> GatewayResult<bool> {
                if (!ORVIA_TRY(needs_copy(from, to))) return false;
                ORVIA_TRY(copy_over(from, to));
                return true;
            }();
            // Every error here is a file error; its text comes back unchanged.
            if (!copied) return fail(files::fixed_error(copied.error().text()));
            return *copied;
        },
        .skipped = {},
    };
    auto copied = files::copy_tree(source.native(), target.native(), options);
    if (!copied) return fail(file_error(copied.error()));
    return *copied;
}

GatewayResult<void> remove_retired_presets(const fs::path& home) {
    std::uint64_t removed = 0;
    for (std::string_view relative : RETIRED_PRESETS) {
        const fs::path preset = home / relative;
        struct stat info{};
        // Absent presets are passed over, so a second run removes nothing and logs nothing. stat
        // looks through a link but unlink does not: a preset that is a link to a regular file
        // loses the link, and the file it points to stays.
        if (::stat(preset.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // The first failure ends the loop. Presets earlier in the list stay removed, and a later
        // run carries on with the rest.
        if (::unlink(preset.c_str()) != 0) return fail(errno_error());
        ++removed;
    }
    if (removed > 0)
        ORVIA_INFO("gateway::paths", "[Gateway] Removed retired bundled Agent presets: removed_files={}, home={}",
                   removed, home.string());
    return {};
}

fs::path deployment_sibling(const fs::path& target, std::string_view suffix) {
    const std::string extension = target.extension().string();  // ".ext"; empty for "name" and ".name"
    // A lone trailing dot is no extension: "name." keeps its whole file name and becomes
    // "name..copy.tmp" for the suffix "tmp". An extension that is not valid UTF-8 is treated the
    // same way.
    const bool has_extension = extension.size() > 1 && text::is_valid_utf8(extension);
    const std::string stem = has_extension ? target.stem().string() : target.filename().string();
    const std::string middle = has_extension ? extension.substr(1) : "copy";
    return target.parent_path() / (stem + "." + middle + "." + std::string(suffix));
}

GatewayResult<void> deploy_native_host_from(const fs::path& source, const fs::path& bin) {
    const fs::path target = bin / NATIVE_HOST_NAME;
    if (ORVIA_TRY(needs_copy(source, target))) {
        ORVIA_TRY(create_folder(target.parent_path()));
        // Left-overs of the fixed-name copy of older builds.
        std::error_code ignored;
        // Errors go into `ignored`, so a left-over that is absent or cannot be removed does not
        // stop the deployment. For "orvia-host" the two names are "orvia-host.copy.tmp" and
        // "orvia-host.copy.bak".
        fs::remove(deployment_sibling(target, "tmp"), ignored);
        fs::remove(deployment_sibling(target, "bak"), ignored);
        auto from = files::open_user_file(source.native(), O_RDONLY);
        if (!from) return fail(file_error(from.error()));
        // The rename replaces the old file in one step: a host the browser is running keeps its
        // old image, and a new start finds either the old file or the new one, never neither.
        auto copied = files::copy_atomically(from->get(), target.native(), files::FileModes{0755, std::nullopt},
                                             [](const std::string& warning) {
                                                 ORVIA_WARN("gateway::paths", "[Gateway] {}", warning);
                                             });
        if (!copied) return fail(file_error(copied.error()));
    }
    struct stat info{};
    if (::stat(target.c_str(), &info) != 0) return fail(errno_error());
    int changed;
    // Runs even when nothing was copied, so a host with the right bytes but without its execute
    // permission is put right too. A call interrupted by a signal is repeated.
    do changed = ::chmod(target.c_str(), 0755);
    while (changed != 0 && errno == EINTR);
    if (changed != 0) return fail(errno_error());
    ORVIA_INFO("gateway::paths", "[Gateway] Deployed Chrome Native Host binary: source_exists={}, target={}",
               status_ok(source), target.string());
    return {};
}

GatewayResult<void> deploy_native_host(const shell::PathResolver& paths, const fs::path& bin) {
    const fs::path source = ORVIA_TRY(resource_binary(paths, NATIVE_HOST_DIR, NATIVE_HOST_NAME));
    return deploy_native_host_from(source, bin);
}

GatewayResult<void> init_home_dir(const shell::PathResolver& paths) {
    HomePaths home = ORVIA_TRY(HomePaths::resolve(paths));
    // The override has to be applied before the loop below, so that the chosen workspace is the
    // folder that gets created and logged.
    if (auto chosen = ORVIA_TRY(load_workspace_override(paths))) home.workspace = *chosen;
    for (const fs::path* folder : {&home.bin, &home.skills, &home.workspace})
        if (auto made = create_folder(*folder); !made) return fail(folder_error(*folder, made.error()));
    const fs::path resources = ORVIA_TRY(resolve_resource_dir(paths));

    const fs::path config = resources / "config";
    if (!status_ok(config)) {
        ORVIA_WARN("gateway::paths", "[Gateway] Bundled config directory is missing; skipping sync: {}", config.string());
    } else {
        const std::uint64_t copied = ORVIA_TRY(sync_resource_dir(config, home.home));
        ORVIA_INFO("gateway::paths",
                   "[Gateway] Synced bundled config into Orvia home: copied_files={}, source={}, target={}", copied,
                   config.string(), home.home.string());
    }
    // Comes after the mirror, so a retired preset that the bundled configuration still contained
    // would be gone again at the end of the run.
    ORVIA_TRY(remove_retired_presets(home.home));
    if (auto deployed = deploy_native_host(paths, home.bin); !deployed)
        ORVIA_WARN("gateway::paths",
                   "[Gateway] Failed to deploy Chrome Native Host; browser automation may be unavailable: {}",
                   deployed.error().display());
    ORVIA_INFO("gateway::paths",
               "[Gateway] Initialized the gateway home directory: home={}, bin={}, skills={}, workspace={}",
               home.home.string(), home.bin.string(), home.skills.string(), home.workspace.string());
    return {};
}

}  // namespace orvia::gateway
