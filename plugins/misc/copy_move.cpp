#include "plugins/misc/copy_move.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/path_parts.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/io_error.hpp"
#include "plugins/misc/file_system.hpp"

namespace orvia::misc {
namespace {

bool inside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder.back() == '/' || path[folder.size()] == '/');
}

// Removing the destination first, or copying a folder into itself, would destroy the source.
// The source counts both as its own entry and as what its links lead to: moving a link onto
// the folder it names would otherwise remove that folder and leave the link pointing at itself.
Result<void> refuse_self_move(const std::string& source, const std::string& destination) {
    const std::string to = resolved_location(destination);
    if (to.empty()) return {};
    for (const std::string& from : {resolved_location(source), resolved_location(source, true)}) {
        if (from.empty()) continue;
        std::string_view reason;
        if (from == to) {
            reason = "the destination is the source itself";
        } else if (inside(to, from)) {
            reason = DESTINATION_INSIDE_SOURCE;
        } else if (inside(from, to)) {
            reason = "the destination holds the source";
        } else {
            continue;
        }
        return fail(fmt::format("Failed to move {} -> {}: {}", source, destination, reason));
    }
    return {};
}

}  // namespace

Result<std::string> copy_file_into(const std::string& source, const std::string& destination_folder) {
    if (!status(source)) return fail(fmt::format("Source file does not exist: {}", source));
    auto name = files::path_file_name(source);
    if (!name) return fail(fmt::format("Failed to extract filename from: {}", source));
    if (auto made = create_folders(destination_folder); !made)
        return fail(fmt::format("Failed to create destination directory {}: {}", destination_folder, made.error().text));
    std::string destination = files::path_join(destination_folder, *name);
    if (auto copied = copy_regular_file(source, destination); !copied)
        return fail(fmt::format("Failed to copy file {} -> {}: {}", source, text::quote_path(destination),
                                copied.error().text));
    return destination;
}

Result<void> move_path_to(const std::string& source, const std::string& destination) {
    auto source_status = status(source);
    if (!source_status) return fail(fmt::format("Source path does not exist: {}", source));
    ORVIA_TRY(refuse_self_move(source, destination));
    if (auto existing = status(destination)) {
        if (S_ISDIR(existing->st_mode)) {
            if (auto removed = remove_tree(destination); !removed)
                return fail(fmt::format("Failed to remove destination directory {}: {}", destination, removed.error().text));
        } else if (::unlink(destination.c_str()) != 0) {
            return fail(fmt::format("Failed to remove destination file {}: {}", destination, text::io_error_text(errno)));
        }
    }
    // A destination holding a NUL never reaches rename (it would see only the text before it);
    // the copy below refuses it with the fixed text.
    if (!has_nul(destination) && ::rename(source.c_str(), destination.c_str()) == 0) return {};

    // Any failed rename (another file system, a missing parent, ...) falls back to a copy.
    if (S_ISDIR(source_status->st_mode)) {
        if (auto copied = copy_dir_recursive(source, destination); !copied)
            return fail(fmt::format("Failed to copy directory: {}", copied.error().text));
        if (auto removed = remove_tree(source); !removed)
            return fail(fmt::format("Failed to remove source directory: {}", removed.error().text));
        return {};
    }
    if (auto copied = copy_regular_file(source, destination); !copied)
        return fail(fmt::format("Failed to copy file: {}", copied.error().text));
    if (::unlink(source.c_str()) != 0)
        return fail(fmt::format("Failed to remove source file: {}", text::io_error_text(errno)));
    return {};
}

Result<void> remove_any(const std::string& path) {
    auto info = status(path);
    if (!info) return {};
    if (S_ISDIR(info->st_mode)) {
        if (auto removed = remove_tree(path); !removed)
            return fail(fmt::format("Failed to remove directory {}: {}", path, removed.error().text));
        return {};
    }
    if (::unlink(path.c_str()) != 0)
        return fail(fmt::format("Failed to remove file {}: {}", path, text::io_error_text(errno)));
    return {};
}

namespace commands {

Result<std::string> copy_file(shell::AppHandle&, const CopyArgs& args) { return copy_file_into(args.src, args.dest_dir); }

Result<void> move_path(shell::AppHandle&, const MoveArgs& args) { return move_path_to(args.src, args.dest); }

Result<void> remove_path(shell::AppHandle&, const PathArgs& args) { return remove_any(args.path); }

}  // namespace commands

}  // namespace orvia::misc
