/*
 * Copies a folder tree depth first: copy makes one level and lists it, copy_entry decides what
 * becomes of each name, and a subfolder leads back into copy. They share one Walk, which carries
 * the caller's options, the identities of the folders now being copied and the running count of
 * files. The first error ends the whole walk, and what was copied by then stays in place.
 * copy_dir_recursive checks where the destination lies before it starts the walk.
 */
#include "platform/fs/tree_copy.hpp"

#include "platform/fs/dir_listing.hpp"
#include "platform/fs/file_copy.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/locate.hpp"
#include "platform/fs/path_parts.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace orvia::files {

namespace {

using Identity = EntryIdentity;

// The target text is copied as it stands, so a relative link resolves from its new place. readlink
// adds no terminating NUL, which is why the returned length cuts the buffer. An entry already at
// the destination is unlinked and the link made again; a folder there makes unlink fail, and that
// error is returned.
FileResult<void> copy_link(const std::string& link, const std::string& destination) {
    std::string target(PATH_MAX, '\0');
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return fail(io_error(errno));
    target.resize(static_cast<std::size_t>(length));
    if (::symlink(target.c_str(), destination.c_str()) == 0) return {};
    if (errno != EEXIST) return fail(io_error(errno));
    if (::unlink(destination.c_str()) != 0 || ::symlink(target.c_str(), destination.c_str()) != 0)
        return fail(io_error(errno));
    return {};
}

struct Walk {
    const TreeCopyOptions& options;
    std::string root;  // the resolved source, for KeepLeaving
    std::vector<Identity> descent;
    std::uint64_t copied = 0;

    bool skipped_name(std::string_view name) const {
        return std::find(options.skipped_names.begin(), options.skipped_names.end(), name) !=
               options.skipped_names.end();
    }
    bool on_the_way_down(const struct stat& info) const {
        return std::find(descent.begin(), descent.end(), Identity{info.st_dev, info.st_ino}) != descent.end();
    }
    void skip(const std::string& path) const {
        if (options.skipped) options.skipped(path);
    }

    FileResult<void> copy(const std::string& source, const std::string& destination) {
        ORVIA_TRY(create_folders(destination));
        auto listing = ORVIA_TRY(DirListing::open(source));
        struct stat self {};
        // The identity is taken from the open listing, so it belongs to the folder whose entries
        // are read even if the path changes meanwhile.
        if (::fstat(listing.fd(), &self) != 0) return fail(io_error(errno));
        if (on_the_way_down(self)) return fail(io_error(ELOOP));
        descent.push_back({self.st_dev, self.st_ino});
        // The whole listing first, in inode order as cp takes it: on ext4 that is roughly the
        // order of the files on disk, and no listing stays open while the copy descends.
        std::vector<std::pair<ino_t, std::string>> names;
        ORVIA_TRY(for_each_entry(listing, [&](const DirEntry& entry) -> FileResult<void> {
            if (!skipped_name(entry.name)) names.emplace_back(entry.inode, entry.name);
            return {};
        }));
        std::sort(names.begin(), names.end());
        for (const auto& [inode, name] : names) ORVIA_TRY(copy_entry(path_join(source, name), path_join(destination, name)));
        // Taking the folder off the descent lets a later link to it from a sibling be copied
        // rather than mistaken for a loop.
        descent.pop_back();
        return {};
    }

    FileResult<void> copy_entry(const std::string& from, const std::string& to) {
        struct stat own {};
        if (::lstat(from.c_str(), &own) != 0) return fail(io_error(errno));
        const bool link = S_ISLNK(own.st_mode);
        if (link && options.links == TreeLinks::Skip) {
            skip(from);
            return {};
        }
        // For anything but a link the two statuses are the same, so the tests on target below
        // serve links and plain entries alike.
        struct stat target = own;
        if (link && ::stat(from.c_str(), &target) != 0) {
            // A dangling link is a file to the copy that follows links (its copy reports it).
            if (options.links == TreeLinks::KeepLeaving) return fail(io_error(errno));
            return copy_file(from, to);
        }
        // With the source at /a, a link /a/b/up to /a stays a link because /a is on the descent,
        // and /a/x to /etc/hosts because it resolves outside the root. A link /a/y to the file
        // /a/b/f passes both tests, and its content is copied.
        if (link && options.links == TreeLinks::KeepLeaving &&
            ((S_ISDIR(target.st_mode) && on_the_way_down(target)) || !within(real_path(from), root)))
            return copy_link(from, to);
        if (S_ISDIR(target.st_mode)) return copy(from, to);
        if (!S_ISREG(target.st_mode) && options.links == TreeLinks::Skip) {
            skip(from);
            return {};
        }
        return copy_file(from, to);
    }

    // A false from the callback is a success that is not counted; links made by copy_link are not
    // counted either.
    FileResult<void> copy_file(const std::string& from, const std::string& to) {
        if (ORVIA_TRY(options.copy_file(from, to))) ++copied;
        return {};
    }
};

}  // namespace

FileResult<std::uint64_t> copy_tree(std::string_view source, std::string_view destination,
                                    const TreeCopyOptions& options) {
    if (has_nul(source) || has_nul(destination)) return fail(nul_error());
    Walk walk{options, {}, {}, 0};
    if (options.links == TreeLinks::KeepLeaving) {
        walk.root = real_path(source);
        if (walk.root.empty()) return fail(io_error(errno));
    }
    ORVIA_TRY(walk.copy(std::string(source), std::string(destination)));
    return walk.copied;
}

FileResult<void> copy_dir_recursive(std::string_view source, std::string_view destination) {
    if (has_nul(source) || has_nul(destination)) return fail(nul_error());
    const std::string root = real_path(source);
    if (root.empty()) return fail(io_error(errno));
    // Copying a folder into itself would copy the copy again, level after level.
    const std::string target = resolved_location(destination, true);
    // An empty target is refused with the same text as one inside the root.
    if (target.empty() || within(target, root)) return fail(fixed_error(DESTINATION_INSIDE_SOURCE));
    TreeCopyOptions options{
        .links = TreeLinks::KeepLeaving,
        .skipped_names = {},
        .copy_file = [](const std::string& from, const std::string& to) -> FileResult<bool> {
            // The count is dropped below, so true only meets the callback's contract.
            ORVIA_TRY(copy_file(from, to));
            return true;
        },
        .skipped = {},
    };
    ORVIA_TRY(copy_tree(source, destination, options));
    return {};
}

}  // namespace orvia::files
