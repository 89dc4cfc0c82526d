#pragma once
// The file-system steps the file commands share, as blocking calls whose errors carry the errno
// (0 for the fixed texts) and the I/O error text that goes into the commands' messages. Every
// path passes the NUL check before a system call sees it.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace orvia::misc {

struct IoError {
    int code = 0;  // errno; 0 for an error without a number
    std::string text;
};
template <class T>
using IoResult = Result<T, IoError>;

IoError io_error(int code);
IoError fixed_error(std::string_view text);
IoError nul_error();

bool has_nul(std::string_view path);

// stat(2), links followed.
IoResult<struct stat> status(std::string_view path);
// lstat(2), links not followed.
IoResult<struct stat> link_status(std::string_view path);
// mkdir -p, 0777 less the umask.
IoResult<void> create_folders(std::string_view path);

// The whole-file copy: a regular file (or the file a link points to) onto `destination`,
// truncating an existing one; content by reflink or copy_file_range where the file system
// allows, else read and write; then the permission bits and the "user." extended attributes.
// A source that is not a regular file fails before any read; the destination being the source
// itself fails before it is truncated.
IoResult<void> copy_regular_file(std::string_view source, std::string_view destination);

// Removes a folder and everything in it, never following a link: links inside are removed as
// links, and a link given as `path` is removed itself. Works on descriptors (openat, unlinkat),
// so a folder swapped for a link while it runs is not followed either.
IoResult<void> remove_tree(std::string_view path);

// Copies folder `source` into `destination` (created with its missing ancestors), following
// links as the copy goes, except a link that leads outside `source`'s tree or back to a folder
// being copied (a loop): such a link is copied as a link.
IoResult<void> copy_dir_recursive(std::string_view source, std::string_view destination);

// Where a path is, absolutely, without following its last component: its existing folders
// resolved, the rest appended as written. Empty when nothing of it can be resolved.
std::string resolved_location(std::string_view path);

}  // namespace orvia::misc
