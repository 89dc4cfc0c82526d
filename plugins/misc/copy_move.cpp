#include "plugins/misc/copy_move.hpp"
#include "platform/fs/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/path_parts.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/io_error.hpp"
#include "plugins/misc/file_system.hpp"

namespace orvia::misc {
namespace {

bool among(const EntryIdentity& identity, const std::vector<EntryIdentity>& chain, std::size_t count) {
    return std::find(chain.begin(), chain.begin() + std::ptrdiff_t(count), identity) != chain.begin() + std::ptrdiff_t(count);
}

// What a move onto `destination` would do to the source, judged by what the file system says
// (identities and listings), never by the spelling: a bind mount shows one folder at two paths,
// a case-insensitive file system one entry under many names.
enum class MoveCase { Ordinary, Respell };

// Removing the destination first, or copying a folder into itself, would destroy the source.
// The source counts both as its own entry and as what its links lead to: moving a link onto
// the folder it names would otherwise remove that folder and leave the link pointing at itself.
Result<MoveCase> judge_move(const std::string& source, const std::string& destination) {
    auto refuse = [&](std::string_view reason) {
        return fail(fmt::format("Failed to move {} -> {}: {}", source, destination, reason));
    };
    // A NUL never reaches the system: the copy below refuses it with the fixed text.
    if (has_nul(destination)) return MoveCase::Ordinary;
    auto to = locate(destination);
    if (!to) return refuse(to.error().text);
    for (const bool follow : {false, true}) {
        auto from = locate(source, follow);
        if (!from) return refuse(from.error().text);
        if (!from->exists) continue;
        const std::size_t to_ancestors = to->chain.size() - (to->exists ? 1 : 0);
        if (to->exists && to->identity() == from->identity()) {
            // The source's own entry under another spelling: only the name's case changes.
            if (!follow && to->respelled) return MoveCase::Respell;
            return refuse("the destination is the source itself");
        }
        if (among(from->identity(), to->chain, to_ancestors)) return refuse(DESTINATION_INSIDE_SOURCE);
        if (to->exists && among(to->identity(), from->chain, from->chain.size() - 1))
            return refuse("the destination holds the source");
    }
    return MoveCase::Ordinary;
}

}  // namespace

Result<std::string> copy_file_into(const std::string& source, const std::string& destination_folder) {
    if (!status(source)) return fail(fmt::format("Source file does not exist: {}", source));
    auto name = files::path_file_name(source);
    if (!name) return fail(fmt::format("Failed to extract filename from: {}", source));
    if (auto made = files::create_folders(destination_folder); !made)
        return fail(fmt::format("Failed to create destination directory {}: {}", destination_folder, made.error().text));
    std::string destination = files::path_join(destination_folder, *name);
    auto copy_failure = [&](std::string_view error) {
        return fail(fmt::format("Failed to copy file {} -> {}: {}", source, text::quote_path(destination), error));
    };
    // The same file under another spelling or through another mount is left as it is.
    auto from = locate(source, true);
    auto to = locate(destination, true);
    if (!from) return copy_failure(from.error().text);
    if (!to) return copy_failure(to.error().text);
    if (from->exists && to->exists && from->identity() == to->identity()) return copy_failure(SAME_FILE);
    if (auto copied = replace_with_copy(source, destination); !copied)
        return fail(fmt::format("Failed to copy file {} -> {}: {}", source, text::quote_path(destination),
                                copied.error().text));
    return destination;
}

Result<void> move_path_to(const std::string& source, const std::string& destination) {
    auto source_status = status(source);
    if (!source_status) return fail(fmt::format("Source path does not exist: {}", source));
    if (ORVIA_TRY(judge_move(source, destination)) == MoveCase::Respell) {
        // Never a removal or a copy: the entry is the source, and rename changes only its name.
        if (::rename(source.c_str(), destination.c_str()) != 0)
            return fail(fmt::format("Failed to move {} -> {}: {}", source, destination, text::io_error_text(errno)));
        return {};
    }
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
    if (auto copied = replace_with_copy(source, destination); !copied)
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
