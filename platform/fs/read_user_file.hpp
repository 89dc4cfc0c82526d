#pragma once
// Reading a small file that another program (or another user's mistake) may have replaced:
// it is opened with open_user_file (never waits, regular files only) and read only up to a
// bound. A FIFO or a device in its place gives an error instead of a hang or an endless read.
//
//   auto text = orvia::files::read_user_file(path, 1024 * 1024);
//   if (!text && text.error().errnum == ENOENT) { /* no file */ }

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/base/result.hpp"

namespace orvia::files {

struct UserFileError {
    int errnum = 0;  // the error number of a failed open or read; 0 for the checks below
    std::string message;
};

// "the file is larger than {max_bytes} bytes" past the bound.
std::string file_too_large_text(std::size_t max_bytes);

// The whole file, at most `max_bytes`. A folder: EISDIR's text; another non-regular file:
// text::NOT_A_REGULAR_FILE; a NUL byte in the path: text::NUL_IN_FILE_NAME.
Result<std::string, UserFileError> read_user_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace orvia::files
