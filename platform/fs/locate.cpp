/*
 * Turns a path into an absolute one with its links resolved, then walks it from "/" down and
 * records the lstat identity of each prefix that exists. resolved_location does the text and link
 * work first, so locate no longer meets "." or "..". For each existing component the type of its
 * parent folder decides whether spelling matters, and only a FoldsListed folder leads to a listing
 * or a noted device. spellings_may_meet compares two finished results by those devices, without a
 * system call.
 */
#include "platform/fs/locate.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"
#include "platform/fs/dir_listing.hpp"
#include "platform/fs/path_parts.hpp"
#include "platform/text/escape.hpp"

namespace orvia::files {
namespace {

// Magic numbers <linux/magic.h> does not name everywhere.
constexpr unsigned long EXFAT_MAGIC = 0x2011BAB0;
constexpr unsigned long NTFS_MAGIC = 0x5346544e;
constexpr unsigned long NTFS3_MAGIC = 0x7366746e;
constexpr unsigned long HFSPLUS_MAGIC = 0x482b;
constexpr unsigned long FUSE_MAGIC = 0x65735546;
constexpr unsigned long CIFS_MAGIC = 0xFF534D42;
constexpr unsigned long SMB2_MAGIC = 0xFE534D42;
constexpr unsigned long SMB_MAGIC = 0x517B;
constexpr unsigned long F2FS_MAGIC = 0xF2F52010;

// Folds A to Z only, whatever the locale, so the bytes of other letters must match exactly: "É"
// and "é" stay different names.
char fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// `name` as `folder` lists it: itself, or the one listed name that differs only in case.
FileResult<std::string> listed_spelling(const std::string& folder, const std::string& name) {
    auto listing = DirListing::open(folder);
    if (!listing) {
        auto error = std::move(listing).error();
        return fail(FileError{error.code, fmt::format("cannot tell which entry the path names: its folder {} cannot be listed: {}",
                                                      text::quote_path(folder), error.text)});
    }
    std::optional<std::string> other;
    std::size_t others = 0;
    while (auto entry = ORVIA_TRY(listing->next())) {
        // An exact match wins at once, even when other spellings were counted before it.
        if (entry->name == name) return name;
        if (equal_but_case(entry->name, name)) {
            other = std::string(entry->name);
            ++others;
        }
    }
    // No candidate and several candidates both fail: for "readme", a folder with "README" alone
    // gives that name, but "README" and "Readme" make `others` 2.
    if (others != 1) return fail(fixed_error(SPELLING_UNKNOWN));
    return *other;
}

}  // namespace

bool equal_but_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

CaseFolding case_folding(const std::string& folder) {
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return CaseFolding::Exact;
    // The cast makes a signed f_type comparable with the unsigned constants; 0xFF534D42 would be
    // negative in a signed 32-bit word.
    switch (static_cast<unsigned long>(info.f_type)) {
    case MSDOS_SUPER_MAGIC:
    case EXFAT_MAGIC:
    case NTFS_MAGIC:
    case NTFS3_MAGIC:
    case HFSPLUS_MAGIC:
        return CaseFolding::Folds;
    // The type alone does not tell how the file system behind FUSE or SMB compares names, so
    // folding is assumed.
    case FUSE_MAGIC:
    case CIFS_MAGIC:
    case SMB2_MAGIC:
    case SMB_MAGIC:
        return CaseFolding::FoldsListed;
    case EXT4_SUPER_MAGIC:
    case F2FS_MAGIC:
    case TMPFS_MAGIC: {
        // Case folding is a flag of each folder there.
        Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        int flags = 0;
        if (fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0)
            return CaseFolding::Folds;
        return CaseFolding::Exact;
    }
    default:
        return CaseFolding::Exact;
    }
}

FileResult<Location> locate(std::string_view path, bool follow_last, Spelling spelling) {
    Location location;
    const std::string resolved = resolved_location(path, follow_last);
    // A NUL byte is tested first because that failure sets no errno; only a working folder that
    // cannot be resolved does.
    if (resolved.empty()) return fail(has_nul(path) ? nul_error() : io_error(errno ? errno : ENOENT));
    struct stat info {};
    if (::lstat("/", &info) != 0) return fail(io_error(errno));
    location.path.push_back('/');
    // With "/" always in the chain, identity() has an element to return even when nothing below
    // the root exists.
    location.chain.push_back({info.st_dev, info.st_ino});
    location.exists = true;
    for (std::size_t at = 1; at < resolved.size();) {
        std::size_t slash = resolved.find('/', at);
        if (slash == std::string::npos) slash = resolved.size();
        std::string part = resolved.substr(at, slash - at);
        at = slash + 1;
        if (part.empty()) continue;
        // Reset for each component, so the final value speaks of the last name only.
        location.respelled = false;
        if (location.exists) {
            const std::string next = path_join(location.path, part);
            if (::lstat(next.c_str(), &info) != 0) {
                // From here on the remaining components are appended as text, and the chain ends
                // at the last prefix that could be read.
                location.exists = false;
            } else {
                // location.path is still the parent here; `part` is joined to it only at the end
                // of the pass.
                location.folding = case_folding(location.path);
                if (location.folding == CaseFolding::FoldsListed) {
                    if (spelling == Spelling::AsListed) {
                        std::string spelled = ORVIA_TRY(listed_spelling(location.path, part));
                        location.respelled = spelled != part;
                        // `info` holds the identity found under the given spelling. The second
                        // lstat replaces it with that of the listed name before it enters the
                        // chain.
                        if (location.respelled && ::lstat(path_join(location.path, spelled).c_str(), &info) != 0)
                            return fail(io_error(errno));
                        part = std::move(spelled);
                    } else if (location.spelled_devices.empty() || location.spelled_devices.back() != info.st_dev) {
                        location.spelled_devices.push_back(info.st_dev);
                    }
                }
                location.chain.push_back({info.st_dev, info.st_ino});
            }
        }
        location.path = path_join(location.path, part);
    }
    return location;
}

bool spellings_may_meet(const Location& a, const Location& b) {
    auto reaches = [](const Location& spelled, const Location& other) {
        for (const dev_t device : spelled.spelled_devices)
            for (const EntryIdentity& entry : other.chain)
                if (entry.device == device) return true;
        return false;
    };
    // Both directions are needed. A location that ends at a mount point below an exact folder has
    // the mount's device in its chain but not in spelled_devices, since the mount point's name is
    // looked up in the folder above.
    return reaches(a, b) || reaches(b, a);
}

std::string real_path(std::string_view path) {
    // realpath allocates the result itself when given a null buffer, so it must be released with
    // free. The copy of `path` supplies the terminating NUL that a string_view may lack.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// The character after the prefix must be a separator: "/a/bc" is not within "/a/b", but "/a/b/c"
// is. A root that ends with "/", such as "/" itself, already contains it. `root` needs at least
// one character for back().
bool within(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            (root.back() == '/' || path[root.size()] == '/'));
}

std::string resolved_location(std::string_view path, bool follow_last) {
    if (has_nul(path)) return {};
    // "link/" and "link/." name what the link leads to, as the system resolves them.
    follow_last = follow_last || path.ends_with('/') || path.ends_with("/.") || path == ".";
    // A relative path starts from the resolved working folder, so `resolved` is absolute and free
    // of links from the beginning.
    std::string resolved = path.starts_with('/') ? std::string("/") : real_path(".");
    if (resolved.empty()) return {};
    bool existing = true;
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") {
            // `resolved` holds no link, so its ".." is its lexical parent.
            const auto cut = resolved.rfind('/');
            // "/a/b" is cut at 2 to "/a"; "/a" is cut at 0 and keeps one character, "/", so ".."
            // at the root stays there.
            resolved.resize(cut == 0 ? 1 : cut);
            continue;
        }
        std::string next = path_join(resolved, parts[i]);
        struct stat info {};
        if (existing && ::lstat(next.c_str(), &info) != 0) existing = false;
        // `info` is valid only while `existing` holds. A link before the last part is always
        // followed, so for "link/.." with a link to "/data/x" the ".." is taken from the target
        // and gives "/data".
        if (existing && S_ISLNK(info.st_mode) && (follow_last || i + 1 < parts.size())) {
            if (auto real = real_path(next); !real.empty()) {
                next = std::move(real);
            } else {
                existing = false;  // a dangling link: from here on as mkdir would walk it
            }
        }
        resolved = std::move(next);
    }
    return resolved;
}

}  // namespace orvia::files
