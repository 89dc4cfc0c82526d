/*
 * Both public calls run the one loop in write_whole, which goes on until every byte is taken or a
 * call fails; the sign of the offset picks write or pwrite.
 */
#include "platform/fs/write_all.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/text/io_error.hpp"

namespace orvia::files {
namespace {

// `offset` below zero: write at the file position.
FileResult<void> write_whole(int fd, std::string_view bytes, off_t offset, std::size_t* written) {
    std::size_t done = 0;
    if (written) *written = 0;
    while (done < bytes.size()) {
        const std::size_t size = std::min<std::size_t>(bytes.size() - done, INT_MAX);
        const char* data = bytes.data() + done;
        // After 3 bytes at offset 4 the next pwrite starts at 7; write needs no sum, since the
        // file position moves by itself.
        const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset + off_t(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error(errno));
        }
        if (n == 0) return fail(fixed_error(text::WRITE_ZERO));
        done += static_cast<std::size_t>(n);
        if (written) *written = done;
    }
    return {};
}

}  // namespace

FileResult<void> write_all(int fd, std::string_view bytes, std::size_t* written) {
    return write_whole(fd, bytes, -1, written);
}

FileResult<void> pwrite_all(int fd, std::string_view bytes, off_t offset) {
    // A negative offset would make write_whole write at the file position instead.
    if (offset < 0) return fail(io_error(EINVAL));
    return write_whole(fd, bytes, offset, nullptr);
}

}  // namespace orvia::files
