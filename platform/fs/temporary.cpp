#include "platform/fs/temporary.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

namespace orvia::files {
namespace {

std::uint64_t nanoseconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::string temporary_name(std::string_view base) {
    const std::string suffix = fmt::format(".{}.{}.tmp", ::getpid(), nanoseconds_now());
    // A name near the length limit still gets a temporary: its base is cut to fit.
    if (1 + base.size() + suffix.size() > NAME_MAX) base = base.substr(0, NAME_MAX - 1 - suffix.size());
    return fmt::format(".{}{}", base, suffix);
}

bool is_temporary_name(std::string_view name, std::string_view base) {
    if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
    std::string_view rest = name.substr(1, name.size() - 5);
    const auto last = rest.rfind('.');
    if (last == std::string_view::npos || !all_digits(rest.substr(last + 1))) return false;
    const auto first = rest.rfind('.', last == 0 ? 0 : last - 1);
    if (first == std::string_view::npos || first == last || !all_digits(rest.substr(first + 1, last - first - 1)))
        return false;
    const std::string_view written = rest.substr(0, first);
    if (written == base) return true;
    // A cut base: only where the whole one would not have fitted.
    return name.size() == NAME_MAX && written.size() < base.size() && base.starts_with(written);
}

FileResult<Temporary> create_temporary(int folder, std::string_view base, mode_t mode) {
    Temporary temp{Descriptor(), temporary_name(base)};
    temp.file.reset(::openat(folder, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!temp.file) return fail(io_error(errno));
    // A file system without locks still gets its temporary: only the clean-up needs the lock,
    // and it leaves alone what it cannot lock.
    while (::flock(temp.file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
    }
    return temp;
}

std::size_t clear_stale_temporaries(int folder, std::string_view base, std::chrono::seconds age) {
    Descriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return 0;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing.get()));
    if (!dir) return 0;
    listing.release();
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (!is_temporary_name(name, base)) continue;
        Descriptor file(::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file) continue;
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(opened.st_mtim.tv_sec) + std::chrono::nanoseconds(opened.st_mtim.tv_nsec)));
        if (now - written < age) continue;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is alive
        // Still the file that was checked: the name is removed only while it names what we hold.
        struct stat named {};
        if (::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
            named.st_ino != opened.st_ino)
            continue;
        if (::unlinkat(folder, entry->d_name, 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace orvia::files
