#pragma once
// The file-system steps the file commands share, as blocking calls whose errors carry the errno
// (0 for the fixed texts) and the I/O error text that goes into the commands' messages. Every
// path passes the NUL check before a system call sees it.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/fs/error.hpp"
#include "platform/json/args.hpp"

namespace orvia::misc {

using IoError = files::FileError;
template <class T>
using IoResult = files::FileResult<T>;

using files::fixed_error;
using files::has_nul;
using files::io_error;
using files::nul_error;

// The arguments of the commands that take one path.
struct PathArgs {
    std::string path;
};
ORVIA_JSON_RECORD(PathArgs, path)

// Texts of the refusals that keep a copy or a move from destroying its own source.
inline constexpr std::string_view SAME_FILE = "the source and the destination are the same file";
inline constexpr std::string_view DESTINATION_INSIDE_SOURCE = "the destination lies inside the source";
inline constexpr std::string_view FOLDER_MOVED = "a folder was moved while it was being removed";

// Where identity cannot be decided, nothing is removed or replaced.
inline constexpr std::string_view SPELLING_UNKNOWN =
    "cannot tell which entry the path names: its folder lists no such name and no single entry that differs only in case";

// What the file system says an entry is: its device and inode.
struct EntryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const EntryIdentity&) const = default;
};

// A path as its file system spells it. A case-insensitive file system (exFAT or FAT on a USB
// stick, an SMB share) finds an entry under any spelling, and through FUSE each spelling may
// even get an inode number of its own; the folder's listing has only the real one. So every
// existing component is spelled as its folder lists it: a name missing from the listing while
// it still resolves is another spelling of the one listed entry that differs from it only in
// (ASCII) case, and with no such single entry the path cannot be placed (SPELLING_UNKNOWN).
struct Location {
    std::string path;                   // absolute, as resolved_location, then respelled
    bool exists = false;                // the whole path resolves
    bool respelled = false;             // its final name is listed under another spelling
    std::vector<EntryIdentity> chain;   // lstat identity of each existing prefix, "/" first
    EntryIdentity identity() const { return chain.back(); }  // when `exists`
};
IoResult<Location> locate(std::string_view path, bool follow_last = false);

// stat(2), links followed.
IoResult<struct stat> status(std::string_view path);
// lstat(2), links not followed.
IoResult<struct stat> link_status(std::string_view path);

// The whole-file copy: a regular file (or the file a link points to) onto `destination`,
// truncating an existing one; content by reflink or copy_file_range where the file system
// allows, else read and write; then the permission bits and the "user." extended attributes.
// Both ends are opened as user files: a folder source fails with the fixed text, a FIFO,
// socket or device at either end with files::not_regular_file_text, and neither waits. The
// destination being the source itself (the same descriptor identity) fails before it is
// truncated.
IoResult<void> copy_regular_file(std::string_view source, std::string_view destination);

// The same copy made under a temporary name beside `destination` (files::create_temporary) and
// renamed over it: whatever stood there is replaced whole, never truncated, so a destination
// that is the source under a spelling no check recognised keeps its content. An existing folder
// at `destination` gives EISDIR, another non-regular file not_regular_file_text.
IoResult<void> replace_with_copy(std::string_view source, std::string_view destination);

// Removes a folder and everything in it, never following a link: links inside are removed as
// links, and a link given as `path` is removed itself. Works on descriptors (openat, unlinkat),
// so a folder swapped for a link while it runs is not followed either. One folder is open at a
// time, whatever the depth: it climbs back through "..", and a folder above that is no longer
// the one it came down from (moved meanwhile) stops it with FOLDER_MOVED.
IoResult<void> remove_tree(std::string_view path);

// Copies folder `source` into `destination` (created with its missing ancestors), following
// links as the copy goes, except a link that leads outside `source`'s tree or back to a folder
// being copied (a loop): such a link is copied as a link. A destination that resolves to a place
// inside the resolved source is refused (DESTINATION_INSIDE_SOURCE) before anything is made.
IoResult<void> copy_dir_recursive(std::string_view source, std::string_view destination);

// Where a path is, absolutely: its existing part resolved through links (the last component
// only when `follow_last`), the rest appended as mkdir would walk it ("missing/../x" is "x").
// Empty for a path with a NUL byte or when the working folder cannot be resolved.
std::string resolved_location(std::string_view path, bool follow_last = false);

}  // namespace orvia::misc
