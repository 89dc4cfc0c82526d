#include "platform/fs/file_copy.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/descriptor.hpp"
#include "platform/fs/user_file.hpp"
#include "platform/fs/write_all.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::files {
namespace {

FileResult<void> copy_by_reading(int in, int out) {
    std::vector<char> buffer(256 * 1024);
    while (true) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(io_error(errno));
        }
        if (got == 0) return {};
        ORVIA_TRY(write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got))));
    }
}

// Reflink first (a copy-on-write clone costs no data), then the kernel's in-place copy, then
// plain reads and writes where neither works between these two files.
FileResult<void> copy_content(int in, int out) {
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

// The source, opened as a user file; a folder keeps the text the copy has always given it.
FileResult<Descriptor> open_source(std::string_view source, struct stat& info) {
    auto in = open_user_file(source, O_RDONLY, 0, &info);
    if (!in) {
        if (in.error().code == EISDIR) return fail(fixed_error(text::NOT_A_REGULAR_FILE));
        return fail(std::move(in).error());
    }
    return std::move(in).value();
}

// Content, permission bits and "user." attributes from `in` into `out`, then close's result.
// `existing`: the destination stood there before, so it may be another user's file, which the
// caller may write but not chmod; its bits then stay, as cp leaves them.
FileResult<void> fill(int in, const struct stat& info, Descriptor& out, const struct stat& before, bool existing) {
    ORVIA_TRY(copy_content(in, out.get()));
    if ((before.st_mode & 07777) != (info.st_mode & 07777) && ::fchmod(out.get(), info.st_mode & 07777) != 0 &&
        !(existing && errno == EPERM))
        return fail(io_error(errno));
    copy_user_attributes(in, out.get());
    if (out.close() != 0) return fail(io_error(errno));
    return {};
}

}  // namespace

FileResult<void> copy_file(std::string_view source, std::string_view destination) {
    if (has_nul(source) || has_nul(destination)) return fail(nul_error());
    struct stat info {};
    auto in = ORVIA_TRY(open_source(source, info));
    const std::string to(destination);
    struct stat before {};
    // A file this call creates can be neither a FIFO nor the source, so it needs no checks.
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 0777));
    if (out) {
        if (::fstat(out.get(), &before) != 0) return fail(io_error(errno));
        return fill(in.get(), info, out, before, false);
    }
    if (errno != EEXIST) return fail(io_error(errno));
    // What stands there is written through its link. Not O_TRUNC yet: it may be the source
    // itself under another name, which only the open descriptor can tell. A dangling link is
    // not written through (ENOENT), as cp refuses it.
    out = ORVIA_TRY(open_user_file(destination, O_WRONLY, 0, &before));
    if (before.st_dev == info.st_dev && before.st_ino == info.st_ino) return fail(fixed_error(SAME_FILE));
    // Only a file that held data is truncated: on ext4 a truncation to zero makes the close
    // write the whole new content back at once, and an empty file has nothing to cut.
    if (before.st_size > 0 && ::ftruncate(out.get(), 0) != 0) return fail(io_error(errno));
    return fill(in.get(), info, out, before, true);
}

}  // namespace orvia::files
