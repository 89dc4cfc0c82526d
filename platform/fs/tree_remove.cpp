#include "platform/fs/tree_remove.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"
#include "platform/fs/dir_listing.hpp"
#include "platform/fs/locate.hpp"
#include "platform/fs/path_parts.hpp"
#include "platform/text/escape.hpp"

namespace orvia::files {
namespace {

using Identity = EntryIdentity;

FileResult<Identity> identity_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(io_error(errno));
    return Identity{info.st_dev, info.st_ino};
}

// One folder of a removal on the way down: which it is, its name in the folder above, and its
// subfolders still to remove.
struct Level {
    Identity identity;
    std::string name;
    std::vector<std::string> subfolders;
    bool relisted = false;
};

// A failure below the top names where it happened.
struct Stop {
    FileError error;
    std::string name;  // the entry in the current folder; empty: the current folder itself
};

// Removes what in the folder is not a folder; its subfolders' names are the result.
Result<std::vector<std::string>, Stop> clear_files(int folder) {
    auto listing = DirListing::open_at(folder, ".");
    if (!listing) return fail(Stop{std::move(listing).error(), {}});
    std::vector<std::string> subfolders;
    while (true) {
        auto next = listing->next();
        if (!next) return fail(Stop{std::move(next).error(), {}});
        if (!*next) return subfolders;
        const DirEntry& entry = **next;
        const std::string name(entry.name);
        bool folder_entry = entry.type == DT_DIR;
        if (entry.type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return fail(Stop{io_error(errno), name});
            }
            folder_entry = S_ISDIR(info.st_mode);
        }
        if (folder_entry) {
            subfolders.push_back(name);
        } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            return fail(Stop{io_error(errno), name});
        }
    }
}

// A folder that will not open for listing is removed if it is empty, as rm does.
bool removed_unlisted(int folder, const char* name, int open_error) {
    return open_error == EACCES && ::unlinkat(folder, name, AT_REMOVEDIR) == 0;
}

}  // namespace

FileResult<void> remove_tree(std::string_view path) {
    if (has_nul(path)) return fail(nul_error());
    const std::string top(path);
    struct stat info {};
    if (::lstat(top.c_str(), &info) != 0) return fail(io_error(errno));
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(top.c_str()) != 0) return fail(io_error(errno));
        return {};
    }
    Descriptor current(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current) {
        const int error = errno;
        if (removed_unlisted(AT_FDCWD, top.c_str(), error)) return {};
        return fail(io_error(error));
    }
    const Identity top_identity = ORVIA_TRY(identity_of(current.get()));
    std::vector<Level> levels;
    // Where the removal stopped, and what that leaves.
    auto stopped = [&](FileError error, const std::string& name) -> FileResult<void> {
        std::string where = top;
        for (std::size_t i = 1; i < levels.size(); ++i) where = path_join(where, levels[i].name);
        if (!name.empty()) where = path_join(where, name);
        if (where == top) return fail(std::move(error));
        error.text = fmt::format("{} at {}, which is left with the folders that hold it", error.text, text::quote_path(where));
        return fail(std::move(error));
    };
    auto listed = clear_files(current.get());
    if (!listed) return stopped(std::move(listed.error().error), listed.error().name);
    levels.push_back({top_identity, {}, std::move(listed).value(), false});
    levels.back().relisted = levels.back().subfolders.empty();
    while (true) {
        Level& level = levels.back();
        if (!level.subfolders.empty()) {
            const std::string name = std::move(level.subfolders.back());
            level.subfolders.pop_back();
            Descriptor child(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) {
                const int error = errno;
                if (error == ENOENT || removed_unlisted(current.get(), name.c_str(), error)) continue;
                return stopped(io_error(error), name);
            }
            auto identity = identity_of(child.get());
            if (!identity) return stopped(std::move(identity).error(), name);
            current = std::move(child);
            auto subfolders = clear_files(current.get());
            levels.push_back({*identity, name, {}, false});
            if (!subfolders) return stopped(std::move(subfolders.error().error), subfolders.error().name);
            levels.back().subfolders = std::move(subfolders).value();
            levels.back().relisted = levels.back().subfolders.empty();
            continue;
        }
        if (!level.relisted) {
            // What appeared while its subfolders were being removed.
            level.relisted = true;
            auto subfolders = clear_files(current.get());
            if (!subfolders) return stopped(std::move(subfolders.error().error), subfolders.error().name);
            level.subfolders = std::move(subfolders).value();
            continue;
        }
        if (levels.size() == 1) break;

        // Back up through "..", which must still be the folder we came down from, holding this
        // one under the same name: a folder moved elsewhere meanwhile would lead the removal
        // into a tree nobody asked to remove.
        Descriptor parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent) return stopped(io_error(errno), {});
        auto parent_identity = identity_of(parent.get());
        if (!parent_identity) return stopped(std::move(parent_identity).error(), {});
        if (*parent_identity != levels[levels.size() - 2].identity) return fail(fixed_error(FOLDER_MOVED));
        struct stat entry {};
        if (::fstatat(parent.get(), level.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
            Identity{entry.st_dev, entry.st_ino} != level.identity)
            return fail(fixed_error(FOLDER_MOVED));
        const std::string name = level.name;
        current = std::move(parent);
        if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0) return stopped(io_error(errno), {});
        levels.pop_back();
    }
    current.reset();
    if (::lstat(top.c_str(), &info) != 0 || Identity{info.st_dev, info.st_ino} != top_identity)
        return fail(fixed_error(FOLDER_MOVED));
    if (::rmdir(top.c_str()) != 0) return fail(io_error(errno));
    return {};
}

}  // namespace orvia::files
