/*
 * Reads a whole file into a string under a size bound that is checked twice: against the reported
 * size before reading, and against the bytes received during it. System failures carry their error
 * number, the function's own refusals carry 0.
 */
#include "platform/fs/read_user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/user_file.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::files {
namespace {

Unexpected<UserFileError> io_fail(int errnum) { return fail(UserFileError{errnum, text::io_error_text(errnum)}); }
Unexpected<UserFileError> fixed_fail(std::string_view text) { return fail(UserFileError{0, std::string(text)}); }

}  // namespace

std::string file_too_large_text(std::size_t max_bytes) {
    return fmt::format("the file is larger than {} bytes", max_bytes);
}

Result<std::string, UserFileError> read_user_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // A C path ends at its first NUL, so without this check a shorter path would be opened.
    if (has_nul(path.native())) return fixed_fail(text::NUL_IN_FILE_NAME);
    auto opened = open_user_file(path.native(), O_RDONLY);
    if (!opened) {
        // Without an error number the open found something other than a file (or a folder).
        if (opened.error().code == 0) return fixed_fail(text::NOT_A_REGULAR_FILE);
        return io_fail(opened.error().code);
    }
    const Descriptor fd = std::move(opened).value();
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return io_fail(errno);
    // Refuses a file that is too large before reading it; exactly max_bytes still passes. A
    // reported size of 0 proves nothing, as files in /proc show, and is left to the loop.
    if (status.st_size > 0 && static_cast<std::uintmax_t>(status.st_size) > max_bytes)
        return fixed_fail(file_too_large_text(max_bytes));

    std::string text;
    char chunk[8192];
    // The size can change while reading: the bound holds for what is actually read.
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            // A signal interrupted the call before it delivered data, so reading can simply go on.
            if (errno == EINTR) continue;
            return io_fail(errno);
        }
        if (n == 0) break;
        // Checked before appending, so `text` never exceeds the bound: with 10000 allowed, 8192
        // bytes followed by 2000 fail, and no partial text is returned.
        if (text.size() + static_cast<std::size_t>(n) > max_bytes) return fixed_fail(file_too_large_text(max_bytes));
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace orvia::files
