#pragma once
// The error of a file step: the error number (0 for a text without one) and the I/O error
// text that goes into a caller's message ("No such file or directory (os error 2)").

#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace orvia::files {

struct FileError {
    int code = 0;  // errno; 0 for an error without a number
    std::string text;
};
template <class T>
using FileResult = Result<T, FileError>;

FileError io_error(int code);
FileError fixed_error(std::string_view text);
// "file name contained an unexpected NUL byte"
FileError nul_error();
bool has_nul(std::string_view path);

}  // namespace orvia::files
