#pragma once
// The whole-file copy of the program: a regular file (or the file a link points to) onto a
// destination path, content by reflink or copy_file_range where the file system allows, else
// read and write; then the source's permission bits and "user." extended attributes.
//
//   ORVIA_TRY(files::copy_file("/home/u/a.txt", "/media/stick/a.txt"));
//
// A destination that does not exist yet is created exclusively (never through a link). One that
// exists is written where it stands, as cp writes it: opened through its link, truncated and
// filled, so it keeps its inode, its other hard links, owner, group and ACL, and a link there
// stays a link whose target gets the new content. A file the caller may not write (0444) is
// refused with EACCES, one in a folder the caller may not change (0555, sticky) is written.
// A copy killed half-way may leave a partly written destination, as cp's does.

#include <string_view>

#include "platform/fs/error.hpp"

namespace orvia::files {

inline constexpr std::string_view SAME_FILE = "the source and the destination are the same file";

// Both ends are opened without waiting (open_user_file): a folder source fails with the fixed
// text "the source path is neither a regular file nor a symlink to a regular file", a FIFO,
// socket or device at either end with not_regular_file_text, a folder at the destination with
// EISDIR. A destination that is the source itself (the same inode, under any name) fails with
// SAME_FILE before anything is truncated.
[[nodiscard]] FileResult<void> copy_file(std::string_view source, std::string_view destination);

}  // namespace orvia::files
