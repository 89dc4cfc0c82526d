#pragma once
// The error of a file step: the error number (0 for a text without one) and the I/O error
// text that goes into a caller's message ("No such file or directory (os error 2)").

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// The result with its error as the plain Error of the program: the text alone.
template <class T>
Result<T> plain(FileResult<T> result) {
    if (!result) return fail(std::move(result).error().text);
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(result).value();
    }
}

}  // namespace orvia::files
