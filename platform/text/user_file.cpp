/*
 * Reads a regular file whole into memory, up to the caller's limit. The path is opened first, then
 * the open file's type and size are checked, then its content is read in chunks. A failed system
 * call is reported with its errno and text; a refusal by this code's own rules carries the number
 * 0, except that a folder is reported as EISDIR.
 */
#include "platform/text/user_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/text/io_error.hpp"

namespace orvia::text {
namespace {

// Closes the descriptor on every return path. Copying is deleted because two owners would close
// the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

Unexpected<UserFileError> io_fail(int errnum) { return fail(UserFileError{errnum, io_error_text(errnum)}); }

}  // namespace

std::string file_too_large_text(std::size_t max_bytes) {
    return fmt::format("the file is larger than {} bytes", max_bytes);
}

Result<std::string, UserFileError> read_user_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return io_fail(errno);
    // Asked of the descriptor, not the path, so the answer describes the file that is read even if
    // the path is replaced meanwhile.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return io_fail(errno);
    if (S_ISDIR(status.st_mode)) return io_fail(EISDIR);  // as reading a folder would say
    if (!S_ISREG(status.st_mode)) return fail(UserFileError{0, std::string(NOT_A_REGULAR_FILE)});
    if (status.st_size > 0 && static_cast<std::uintmax_t>(status.st_size) > max_bytes)
        return fail(UserFileError{0, file_too_large_text(max_bytes)});

    std::string text;
    char chunk[8192];
    // The size can change while reading: the bound holds for what is actually read.
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fail(errno);
        }
        if (n == 0) break;
        // Checked before appending, so the text never exceeds max_bytes; a file of exactly that
        // size is accepted.
        if (text.size() + static_cast<std::size_t>(n) > max_bytes)
            return fail(UserFileError{0, file_too_large_text(max_bytes)});
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace orvia::text
