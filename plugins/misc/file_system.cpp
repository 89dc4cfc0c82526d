#include "plugins/misc/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "platform/shell/plugins/support/atomic_file.hpp"
#include "platform/shell/plugins/support/path_parts.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::misc {
namespace {

using shell::stock::path_file_name;
using shell::stock::path_join;
using shell::stock::path_parent;

constexpr std::string_view SAME_FILE = "the source and the destination are the same file";

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    int close() noexcept { return ::close(std::exchange(m_fd, -1)); }
    int release() noexcept { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

IoResult<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, std::min<std::size_t>(size, INT_MAX));
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(io_error(errno));
        }
        if (written == 0) return fail(fixed_error(text::WRITE_ZERO));
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

IoResult<void> copy_by_reading(int in, int out) {
    std::vector<char> buffer(256 * 1024);
    while (true) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(io_error(errno));
        }
        if (got == 0) return {};
        ORVIA_TRY(write_all(out, buffer.data(), static_cast<std::size_t>(got)));
    }
}

// Reflink first (a copy-on-write clone costs no data), then the kernel's in-place copy, then
// plain reads and writes where neither works between these two files.
IoResult<void> copy_content(int in, int out) {
    if (::ioctl(out, FICLONE, in) == 0) return {};
    bool first = true;
    while (true) {
        ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, std::size_t(1) << 30, 0);
        if (copied < 0) {
            if (errno == EINTR) continue;
            if (first && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                          errno == EPERM || errno == EBADF))
                return copy_by_reading(in, out);
            return fail(io_error(errno));
        }
        if (copied == 0) return {};
        first = false;
    }
}

// Best effort, as other copies of such files do: a file system without them is no error.
void copy_user_attributes(int in, int out) {
    ssize_t size = ::flistxattr(in, nullptr, 0);
    if (size <= 0) return;
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(in, names.data(), names.size());
    if (size <= 0) return;
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t at = 0; at < names.size();) {
        std::string name(names.c_str() + at);
        at += name.size() + 1;
        if (!name.starts_with("user.")) continue;
        ssize_t length = ::fgetxattr(in, name.c_str(), nullptr, 0);
        if (length < 0) continue;
        std::string value(static_cast<std::size_t>(length), '\0');
        length = ::fgetxattr(in, name.c_str(), value.data(), value.size());
        if (length < 0) continue;
        (void)::fsetxattr(out, name.c_str(), value.data(), static_cast<std::size_t>(length), 0);
    }
}

std::string real_path(std::string_view path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::string resolve(std::string_view path, bool follow_last) {
    if (path.empty()) return real_path(".");
    struct stat info {};
    if (follow_last || (::lstat(std::string(path).c_str(), &info) == 0 && !S_ISLNK(info.st_mode))) {
        if (auto real = real_path(path); !real.empty()) return real;
    }
    auto name = path_file_name(path);
    auto parent = path_parent(path);
    if (!name || !parent) return real_path(path);
    std::string base = resolve(*parent, true);
    return base.empty() ? std::string() : path_join(base, *name);
}

bool within(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            (root.back() == '/' || path[root.size()] == '/'));
}

IoResult<void> remove_contents(int folder) {
    Fd listing(::dup(folder));
    if (!listing.valid()) return fail(io_error(errno));
    Dir dir(::fdopendir(listing.get()));
    if (!dir) return fail(io_error(errno));
    listing.release();  // the DIR owns the descriptor now
    const int dir_fd = ::dirfd(dir.get());
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return fail(io_error(errno));
            return {};
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return fail(io_error(errno));
        }
        if (S_ISDIR(info.st_mode)) {
            Fd inner(::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner.valid()) return fail(io_error(errno));
            ORVIA_TRY(remove_contents(inner.get()));
            if (::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR) != 0) return fail(io_error(errno));
        } else if (::unlinkat(dir_fd, entry->d_name, 0) != 0 && errno != ENOENT) {
            return fail(io_error(errno));
        }
    }
}

struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
};

IoResult<void> copy_link(const std::string& link, const std::string& destination) {
    std::string target(PATH_MAX, '\0');
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return fail(io_error(errno));
    target.resize(static_cast<std::size_t>(length));
    if (::symlink(target.c_str(), destination.c_str()) == 0) return {};
    if (errno != EEXIST) return fail(io_error(errno));
    if (::unlink(destination.c_str()) != 0 || ::symlink(target.c_str(), destination.c_str()) != 0)
        return fail(io_error(errno));
    return {};
}

IoResult<void> copy_tree(const std::string& source, const std::string& destination, const std::string& root,
                         std::vector<Identity>& descent) {
    ORVIA_TRY(create_folders(destination));
    Dir dir(::opendir(source.c_str()));
    if (!dir) return fail(io_error(errno));
    struct stat self {};
    if (::fstat(::dirfd(dir.get()), &self) != 0) return fail(io_error(errno));
    if (std::find(descent.begin(), descent.end(), Identity{self.st_dev, self.st_ino}) != descent.end())
        return fail(io_error(ELOOP));
    descent.push_back({self.st_dev, self.st_ino});
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return fail(io_error(errno));
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string from = path_join(source, name);
        const std::string to = path_join(destination, name);
        struct stat own {};
        if (::lstat(from.c_str(), &own) != 0) return fail(io_error(errno));
        struct stat target {};
        if (::stat(from.c_str(), &target) != 0) return fail(io_error(errno));
        if (S_ISLNK(own.st_mode)) {
            const bool loops = S_ISDIR(target.st_mode) &&
                               std::find(descent.begin(), descent.end(), Identity{target.st_dev, target.st_ino}) !=
                                   descent.end();
            if (loops || !within(real_path(from), root)) {
                ORVIA_TRY(copy_link(from, to));
                continue;
            }
        }
        if (S_ISDIR(target.st_mode)) {
            ORVIA_TRY(copy_tree(from, to, root, descent));
        } else {
            ORVIA_TRY(copy_regular_file(from, to));
        }
    }
    descent.pop_back();
    return {};
}

}  // namespace

IoError io_error(int code) { return {code, text::io_error_text(code)}; }
IoError fixed_error(std::string_view message) { return {0, std::string(message)}; }
IoError nul_error() { return fixed_error(text::NUL_IN_FILE_NAME); }

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

IoResult<struct stat> status(std::string_view path) {
    if (has_nul(path)) return fail(nul_error());
    struct stat info {};
    if (::stat(std::string(path).c_str(), &info) != 0) return fail(io_error(errno));
    return info;
}

IoResult<struct stat> link_status(std::string_view path) {
    if (has_nul(path)) return fail(nul_error());
    struct stat info {};
    if (::lstat(std::string(path).c_str(), &info) != 0) return fail(io_error(errno));
    return info;
}

IoResult<void> create_folders(std::string_view path) {
    if (has_nul(path)) return fail(nul_error());
    auto made = shell::stock::create_folders(path);
    if (!made) return fail(IoError{0, made.error().message});
    return {};
}

IoResult<void> copy_regular_file(std::string_view source, std::string_view destination) {
    if (has_nul(source) || has_nul(destination)) return fail(nul_error());
    const std::string from(source);
    const std::string to(destination);
    // Non-blocking, so that a FIFO in place of the file cannot stall the copy at open.
    Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return fail(io_error(errno));
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return fail(io_error(errno));
    if (!S_ISREG(info.st_mode)) return fail(fixed_error(text::NOT_A_REGULAR_FILE));
    if (::fcntl(in.get(), F_SETFL, 0) != 0) return fail(io_error(errno));
    struct stat existing {};
    if (::stat(to.c_str(), &existing) == 0 && existing.st_dev == info.st_dev && existing.st_ino == info.st_ino)
        return fail(fixed_error(SAME_FILE));

    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 0777));
    if (!out.valid()) return fail(io_error(errno));
    ORVIA_TRY(copy_content(in.get(), out.get()));
    if (::fchmod(out.get(), info.st_mode & 07777) != 0) return fail(io_error(errno));
    copy_user_attributes(in.get(), out.get());
    if (out.close() != 0) return fail(io_error(errno));
    return {};
}

IoResult<void> remove_tree(std::string_view path) {
    if (has_nul(path)) return fail(nul_error());
    const std::string top(path);
    struct stat info {};
    if (::lstat(top.c_str(), &info) != 0) return fail(io_error(errno));
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(top.c_str()) != 0) return fail(io_error(errno));
        return {};
    }
    Fd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return fail(io_error(errno));
    ORVIA_TRY(remove_contents(folder.get()));
    if (::rmdir(top.c_str()) != 0) return fail(io_error(errno));
    return {};
}

IoResult<void> copy_dir_recursive(std::string_view source, std::string_view destination) {
    if (has_nul(source) || has_nul(destination)) return fail(nul_error());
    const std::string root = real_path(source);
    if (root.empty()) return fail(io_error(errno));
    std::vector<Identity> descent;
    return copy_tree(std::string(source), std::string(destination), root, descent);
}

std::string resolved_location(std::string_view path) {
    if (has_nul(path)) return {};
    return resolve(path, false);
}

}  // namespace orvia::misc
