#include "platform/fs/write_all.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/text/io_error.hpp"

namespace orvia::files {

FileResult<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), INT_MAX));
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(io_error(errno));
        }
        if (written == 0) return fail(fixed_error(text::WRITE_ZERO));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace orvia::files
