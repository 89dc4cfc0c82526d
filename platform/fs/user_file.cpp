#include "platform/fs/user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/text/escape.hpp"

namespace orvia::files {

std::string not_regular_file_text(std::string_view path) {
    return fmt::format("{} is not a regular file", text::quote_path(path));
}

FileResult<void> settle_user_file(int fd, std::string_view path, bool folder_meant) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(io_error(errno));
    if (S_ISDIR(info.st_mode)) {
        if (!folder_meant) return fail(io_error(EISDIR));
    } else if (!S_ISREG(info.st_mode)) {
        return fail(fixed_error(not_regular_file_text(path)));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(io_error(errno));
    return {};
}

FileResult<Descriptor> open_user_file(std::string_view path, int flags, mode_t mode) {
    if (has_nul(path)) return fail(nul_error());
    const std::string name(path);
    const bool truncate = (flags & O_TRUNC) != 0;
    Descriptor file(::open(name.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!file) {
        const int error = errno;
        // A FIFO without a reader, or a socket, refuses a non-blocking writer with ENXIO.
        struct stat info {};
        if (error == ENXIO && ::stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
            return fail(fixed_error(not_regular_file_text(path)));
        return fail(io_error(error));
    }
    ORVIA_TRY(settle_user_file(file.get(), path, (flags & O_DIRECTORY) != 0));
    if (truncate) {
        int result;
        do result = ::ftruncate(file.get(), 0);
        while (result != 0 && errno == EINTR);
        if (result != 0) return fail(io_error(errno));
    }
    return file;
}

}  // namespace orvia::files
