#include "platform/fs/temporary.hpp"

#include "platform/fs/dir_listing.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace orvia::files {
namespace {

constexpr std::string_view MARKER = ".orvia-tmp.";
constexpr std::string_view SUFFIX = ".tmp";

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

// The base a temporary of ours was named for, or nullopt when `name` is no temporary of ours.
std::optional<std::string_view> written_base(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(SUFFIX)) return std::nullopt;
    std::string_view rest = name.substr(1, name.size() - 1 - SUFFIX.size());
    const auto last = rest.rfind('.');
    if (last == std::string_view::npos || !all_digits(rest.substr(last + 1))) return std::nullopt;
    rest = rest.substr(0, last);
    const auto marker = rest.rfind(MARKER);
    if (marker == std::string_view::npos || !all_digits(rest.substr(marker + MARKER.size()))) return std::nullopt;
    return rest.substr(0, marker);
}

// A folder as this process knows it: the birth time tells a new folder from an old one that had
// the same inode number, where the file system gives one.
struct FolderKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t born_seconds = 0;
    std::uint32_t born_nanoseconds = 0;
    bool operator==(const FolderKey&) const = default;
};

std::optional<FolderKey> key_of(int folder) {
    struct statx info {};
    if (::statx(folder, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO | STATX_BTIME, &info) != 0)
        return std::nullopt;
    FolderKey key{(std::uint64_t(info.stx_dev_major) << 32) | info.stx_dev_minor, info.stx_ino, 0, 0};
    if (info.stx_mask & STATX_BTIME) {
        key.born_seconds = info.stx_btime.tv_sec;
        key.born_nanoseconds = info.stx_btime.tv_nsec;
    }
    return key;
}

class CleanFolders {
public:
    bool holds(const FolderKey& key) {
        std::lock_guard lock(m_mutex);
        return std::find(m_keys.begin(), m_keys.end(), key) != m_keys.end();
    }
    void add(const FolderKey& key) {
        std::lock_guard lock(m_mutex);
        if (std::find(m_keys.begin(), m_keys.end(), key) != m_keys.end()) return;
        if (m_keys.size() == REMEMBERED_CLEAN_FOLDERS) m_keys.pop_front();
        m_keys.push_back(key);
    }

private:
    std::mutex m_mutex;
    std::deque<FolderKey> m_keys;
};

CleanFolders& clean_folders() {
    static CleanFolders* folders = new CleanFolders();  // outlives every writer, even at exit
    return *folders;
}

enum class Verdict { Removed, Pending, Left };

// One temporary of ours: removed when stale and free; Pending when it may become removable
// (still young, or locked by a live writer); Left when it is not ours to remove (another user's,
// not a regular file, swapped) and never will be.
Verdict clear_one(int folder, const char* name, std::chrono::system_clock::time_point now, std::chrono::seconds age) {
    Descriptor file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return Verdict::Left;
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return Verdict::Left;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(opened.st_mtim.tv_sec) + std::chrono::nanoseconds(opened.st_mtim.tv_nsec)));
    if (now - written < age) return Verdict::Pending;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK || errno == EINTR ? Verdict::Pending : Verdict::Left;
    // Still the file that was checked: the name is removed only while it names what we hold.
    struct stat named {};
    if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino)
        return Verdict::Left;
    return ::unlinkat(folder, name, 0) == 0 ? Verdict::Removed : Verdict::Left;
}

}  // namespace

std::string temporary_name(std::string_view base) {
    const std::string suffix = fmt::format("{}{}.{}{}", MARKER, ::getpid(), nanoseconds_now(), SUFFIX);
    // A name near the length limit still gets a temporary: its base is cut to fit.
    if (1 + base.size() + suffix.size() > NAME_MAX) base = base.substr(0, NAME_MAX - 1 - suffix.size());
    return fmt::format(".{}{}", base, suffix);
}

bool is_temporary_name(std::string_view name) { return written_base(name).has_value(); }

bool is_temporary_name(std::string_view name, std::string_view base) {
    const auto written = written_base(name);
    if (!written) return false;
    if (*written == base) return true;
    // A cut base: only where the whole one would not have fitted.
    return name.size() == NAME_MAX && written->size() < base.size() && base.starts_with(*written);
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

std::size_t clear_stale_temporaries(int folder, std::chrono::seconds age) {
    const auto key = key_of(folder);
    if (key && clean_folders().holds(*key)) return 0;
    auto listing = DirListing::open_at(folder, ".");
    if (!listing) return 0;
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    bool pending = false;
    for (;;) {
        auto entry = listing->next();
        if (!entry || !*entry) {
            pending = pending || !entry;  // a listing cut short proves nothing
            break;
        }
        const std::string name((*entry)->name);
        if (!is_temporary_name(name)) continue;
        switch (clear_one(folder, name.c_str(), now, age)) {
            case Verdict::Removed: ++removed; break;
            case Verdict::Pending: pending = true; break;
            case Verdict::Left: break;
        }
    }
    if (!pending && key) clean_folders().add(*key);
    return removed;
}

}  // namespace orvia::files
