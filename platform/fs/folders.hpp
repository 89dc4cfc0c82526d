#pragma once
// Making folders.

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "platform/fs/error.hpp"

namespace orvia::files {

// mkdir -p: every missing folder of `path` with 0777 less the umask; existing folders are fine,
// "" is nothing to do. The error is the plain I/O error text (EEXIST for a non-folder at the
// path, ENOTDIR for a file in the middle), or the fixed text for a NUL byte.
FileResult<void> create_folders(std::string_view path);

// Creates the folder and its missing parents (0777 less the umask); the last component gets
// `mode` when given (and an existing folder is narrowed to it). The text is a whole message
// naming the folder ("Failed to create folder /a/b: ...").
FileResult<void> ensure_folder(std::string_view folder, std::optional<mode_t> mode = {});

}  // namespace orvia::files
