/*
 * Builds the error values of file steps: an errno with its text, or code 0 with a fixed message.
 */
#include "platform/fs/error.hpp"

#include "platform/text/io_error.hpp"

namespace orvia::files {

FileError io_error(int code) { return {code, text::io_error_text(code)}; }
FileError fixed_error(std::string_view message) { return {0, std::string(message)}; }
FileError nul_error() { return fixed_error(text::NUL_IN_FILE_NAME); }
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace orvia::files
