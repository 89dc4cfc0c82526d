#include "plugins/misc/copy_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "platform/fs/file_copy.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/locate.hpp"
#include "platform/fs/path_parts.hpp"
#include "platform/fs/tree_copy.hpp"
#include "platform/fs/tree_remove.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::misc {
namespace {

using files::EntryIdentity;
using files::Location;
using files::Spelling;

bool among(const EntryIdentity& identity, const std::vector<EntryIdentity>& chain, std::size_t count) {
    return std::find(chain.begin(), chain.begin() + std::ptrdiff_t(count), identity) != chain.begin() + std::ptrdiff_t(count);
}

// The destination and the source (as its own entry, then as what its links lead to), located
// without listings; where both reach one FUSE or SMB file system, on which a spelling's inode
// number may be its own, once more as the folders list them.
struct Places {
    Location to;
    std::array<Location, 2> from;  // links not followed, followed
};

IoResult<Places> place(const std::string& source, const std::string& destination) {
    Places places;
    for (const Spelling spelling : {Spelling::AsGiven, Spelling::AsListed}) {
        places.to = ORVIA_TRY(files::locate(destination, false, spelling));
        places.from[0] = ORVIA_TRY(files::locate(source, false, spelling));
        places.from[1] = ORVIA_TRY(files::locate(source, true, spelling));
        if (!files::spellings_may_meet(places.to, places.from[0]) && !files::spellings_may_meet(places.to, places.from[1]))
            break;
    }
    return places;
}

// The source's own entry under another spelling of its final name, in the same folder: only
// the name's case is to change.
bool respelling(const Location& from, const Location& to) {
    if (to.respelled) return true;
    if (to.folding != files::CaseFolding::Folds || from.chain.size() < 2 || to.chain.size() < 2) return false;
    const auto from_name = files::path_file_name(from.path), to_name = files::path_file_name(to.path);
    return from_name && to_name && *from_name != *to_name && files::equal_but_case(*from_name, *to_name) &&
           from.chain[from.chain.size() - 2] == to.chain[to.chain.size() - 2];
}

// What a move onto `destination` would do to the source, judged by what the file system says
// (identities, and listings where spellings have identities of their own), never by the
// spelling: a bind mount shows one folder at two paths, a case-insensitive file system one
// entry under many names.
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
    auto places = place(source, destination);
    if (!places) return refuse(places.error().text);
    const Location& to = places->to;
    for (const bool follow : {false, true}) {
        const Location& from = places->from[follow ? 1 : 0];
        if (!from.exists) continue;
        const std::size_t to_ancestors = to.chain.size() - (to.exists ? 1 : 0);
        if (to.exists && to.identity() == from.identity()) {
            if (!follow && respelling(from, to)) return MoveCase::Respell;
            return refuse("the destination is the source itself");
        }
        if (among(from.identity(), to.chain, to_ancestors)) return refuse(files::DESTINATION_INSIDE_SOURCE);
        if (to.exists && among(to.identity(), from.chain, from.chain.size() - 1))
            return refuse("the destination holds the source");
    }
    return MoveCase::Ordinary;
}

// Whether the two paths name one file, by identity; listings only where a spelling's inode
// number may be its own and both are on that one file system.
IoResult<bool> same_file(const std::string& source, const std::string& destination) {
    auto from = ORVIA_TRY(files::locate(source, true));
    auto to = ORVIA_TRY(files::locate(destination, true));
    if (!from.exists || !to.exists) return false;
    if (from.identity() == to.identity()) return true;
    if (!files::spellings_may_meet(from, to)) return false;
    from = ORVIA_TRY(files::locate(source, true, Spelling::AsListed));
    to = ORVIA_TRY(files::locate(destination, true, Spelling::AsListed));
    return from.exists && to.exists && from.identity() == to.identity();
}

int rename_error(const std::string& source, const std::string& destination) {
    return ::rename(source.c_str(), destination.c_str()) == 0 ? 0 : errno;
}

// A move across file systems copies and then removes the source: where the source's folder
// will not let it go, the copy would leave it at both places.
bool source_removable(const std::string& source) {
    const std::string folder = files::path_parent(source).value_or("");
    return ::faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

Result<void> remove_destination(const std::string& destination, const struct stat& existing) {
    if (S_ISDIR(existing.st_mode)) {
        if (auto removed = files::remove_tree(destination); !removed)
            return fail(fmt::format("Failed to remove destination directory {}: {}", destination, removed.error().text));
    } else if (::unlink(destination.c_str()) != 0) {
        return fail(fmt::format("Failed to remove destination file {}: {}", destination, text::io_error_text(errno)));
    }
    return {};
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
    auto same = same_file(source, destination);
    if (!same) return copy_failure(same.error().text);
    if (*same) return copy_failure(files::SAME_FILE);
    if (auto copied = files::copy_file(source, destination); !copied) return copy_failure(copied.error().text);
    return destination;
}

Result<void> move_path_to(const std::string& source, const std::string& destination) {
    auto source_status = status(source);
    if (!source_status) return fail(fmt::format("Source path does not exist: {}", source));
    const bool folder = S_ISDIR(source_status->st_mode);
    auto refused = [&](int error) {
        return fail(fmt::format("Failed to move {} -> {}: {}", source, destination, text::io_error_text(error)));
    };
    if (ORVIA_TRY(judge_move(source, destination)) == MoveCase::Respell) {
        // Never a removal or a copy: the entry is the source, and rename changes only its name.
        if (int error = rename_error(source, destination); error != 0) return refused(error);
        return {};
    }
    // A destination holding a NUL never reaches rename (it would see only the text before it);
    // the copy below refuses it with the fixed text.
    if (!has_nul(destination)) {
        // The rename first: it replaces a file or an empty folder in one step, and one the
        // system refuses has changed nothing.
        int error = rename_error(source, destination);
        if (error == 0) return {};
        auto existing = status(destination);
        if (existing && (error == EISDIR || error == ENOTDIR || error == ENOTEMPTY || error == EEXIST)) {
            // Something of another kind, or a folder with content: removed first, then renamed.
            ORVIA_TRY(remove_destination(destination, *existing));
            existing = fail(io_error(ENOENT));
            error = rename_error(source, destination);
            if (error == 0) return {};
        }
        if (error == ENOENT && folder) {
            // A folder's move makes the missing ancestors of its destination.
            const std::string parent = files::path_parent(destination).value_or("");
            if (auto made = files::create_folders(parent); !made)
                return fail(fmt::format("Failed to copy directory: {}", made.error().text));
            error = rename_error(source, destination);
            if (error == 0) return {};
        }
        // The copy stands in for a rename only across file systems (and for a file whose
        // destination folder is missing, where the copy fails as it must); any other refusal
        // (permissions, a busy mount point) is the answer, nothing changed.
        if (error != EXDEV && error != ENOENT) return refused(error);
        if (error == EXDEV && !source_removable(source)) return refused(errno);
        if (existing) ORVIA_TRY(remove_destination(destination, *existing));
    }

    if (folder) {
        if (auto copied = files::copy_dir_recursive(source, destination); !copied)
            return fail(fmt::format("Failed to copy directory: {}", copied.error().text));
        if (auto removed = files::remove_tree(source); !removed)
            return fail(fmt::format("Failed to remove source directory: {}", removed.error().text));
        return {};
    }
    if (auto copied = files::copy_file(source, destination); !copied)
        return fail(fmt::format("Failed to copy file: {}", copied.error().text));
    if (::unlink(source.c_str()) != 0)
        return fail(fmt::format("Failed to remove source file: {}", text::io_error_text(errno)));
    return {};
}

Result<void> remove_any(const std::string& path) {
    auto info = status(path);
    if (!info) return {};
    if (S_ISDIR(info->st_mode)) {
        if (auto removed = files::remove_tree(path); !removed)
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
