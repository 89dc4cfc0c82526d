/*
 * Pushes a buffer through write until it is all out; on failure, an earlier part may already be
 * written.
 */
#include "platform/zip/io.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/text/io_error.hpp"

namespace orvia::zip {

Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(text::io_error_text(errno));
        }
        // Nothing would advance, so retrying could loop forever.
        if (n == 0) return fail(std::string(text::WRITE_ZERO));
        data += n;
        size -= std::size_t(n);
    }
    return {};
}

}  // namespace orvia::zip
