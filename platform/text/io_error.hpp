#pragma once
// Texts of I/O errors as they appear inside messages: the operating system's message for the
// error number, in the C locale whatever the process locale is, then " (os error {N})".
// Errors that carry no number have the fixed texts below.

#include <string>
#include <string_view>

namespace orvia::text {

// io_error_text(ENOENT) == "No such file or directory (os error 2)". Thread-safe.
std::string io_error_text(int errnum);

// A blocking job that the pool could not run or that ended abnormally.
inline constexpr std::string_view BACKGROUND_TASK_FAILED = "background task failed";
// A write call that accepted no bytes.
inline constexpr std::string_view WRITE_ZERO = "failed to write whole buffer";
inline constexpr std::string_view NUL_IN_FILE_NAME = "file name contained an unexpected NUL byte";
inline constexpr std::string_view INVALID_UTF8_STREAM = "stream did not contain valid UTF-8";
inline constexpr std::string_view NOT_A_REGULAR_FILE =
    "the source path is neither a regular file nor a symlink to a regular file";

}  // namespace orvia::text
