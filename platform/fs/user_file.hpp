#pragma once
// Opening a path a user named: it may hold a FIFO, a socket or a device instead of a file, and
// a plain open of a FIFO waits for its other end (forever, if nobody comes). The open here never
// waits: O_NONBLOCK|O_NOCTTY|O_CLOEXEC, then fstat; only a regular file is taken (a folder too
// when the flags say O_DIRECTORY), and the descriptor goes back to blocking I/O.
//
//   auto file = ORVIA_TRY(files::open_user_file(path, O_WRONLY | O_CREAT | O_TRUNC));
//   // a FIFO at `path`: "\"/tmp/x\" is not a regular file"; a folder: EISDIR's text

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/fs/descriptor.hpp"
#include "platform/fs/error.hpp"

namespace orvia::files {

// "\"<path>\" is not a regular file", the path in quoted form.
std::string not_regular_file_text(std::string_view path);

// Opens `path` with `flags` (and `mode` for a new file). O_TRUNC is applied only once the file
// is known to be a regular one. A folder without O_DIRECTORY gives EISDIR, as reading or
// writing it would; any other non-regular file gives not_regular_file_text (code 0).
// `info`, when given, receives the opened file's status (as fstat gives it before any truncation).
FileResult<Descriptor> open_user_file(std::string_view path, int flags, mode_t mode = 0666,
                                      struct stat* info = nullptr);

// The checks of open_user_file for a descriptor opened elsewhere with O_NONBLOCK (an openat2
// below a root, say): regular (or a folder when `folder_meant`), then blocking again.
FileResult<void> settle_user_file(int fd, std::string_view path, bool folder_meant = false);

}  // namespace orvia::files
