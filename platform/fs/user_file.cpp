/*
 * Opens a path without waiting and judges what was opened by the descriptor, not the path, so
 * swapping the path after the open does not change the verdict. open_user_file and
 * settle_user_file share settle, which checks the type first and then turns blocking I/O back on.
 * Truncation comes last, once both steps have succeeded.
 */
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

namespace {

// `status_flags`: the descriptor's status flags when the caller knows them, else -1.
FileResult<void> settle(int fd, std::string_view path, bool folder_meant, int status_flags, struct stat& info) {
    if (::fstat(fd, &info) != 0) return fail(io_error(errno));
    if (S_ISDIR(info.st_mode)) {
        if (!folder_meant) return fail(io_error(EISDIR));
    } else if (!S_ISREG(info.st_mode)) {
        return fail(fixed_error(not_regular_file_text(path)));
    }
    // With -1 the flags are read back from the descriptor, so clearing O_NONBLOCK keeps others
    // such as O_APPEND.
    const int flags = status_flags >= 0 ? status_flags : ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(io_error(errno));
    return {};
}

}  // namespace

FileResult<void> settle_user_file(int fd, std::string_view path, bool folder_meant) {
    struct stat info {};
    return settle(fd, path, folder_meant, -1, info);
}

FileResult<Descriptor> open_user_file(std::string_view path, int flags, mode_t mode, struct stat* status_out) {
    if (has_nul(path)) return fail(nul_error());
    const std::string name(path);
    const bool truncate = (flags & O_TRUNC) != 0;
    const int open_flags = (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Descriptor file(::open(name.c_str(), open_flags, mode));
    if (!file) {
        // Saved because the stat below may overwrite errno; when that stat fails or finds a
        // regular file or folder, the open's own error is returned.
        const int error = errno;
        // A FIFO without a reader, or a socket, refuses a non-blocking writer with ENXIO.
        struct stat info {};
        if (error == ENXIO && ::stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
            return fail(fixed_error(not_regular_file_text(path)));
        return fail(io_error(error));
    }
    struct stat opened {};
    // F_SETFL keeps only the status flags (access mode and creation flags are ignored there).
    ORVIA_TRY(settle(file.get(), path, (flags & O_DIRECTORY) != 0, open_flags, opened));
    if (status_out) *status_out = opened;
    if (truncate) {
        int result;
        // An interrupted truncation is repeated; another failure is returned, with status_out
        // already filled.
        do result = ::ftruncate(file.get(), 0);
        while (result != 0 && errno == EINTR);
        if (result != 0) return fail(io_error(errno));
    }
    return file;
}

}  // namespace orvia::files
