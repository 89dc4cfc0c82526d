#include "plugins/misc/file_system.hpp"

#include "platform/fs/tree_copy.hpp"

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
#include <optional>
#include <utility>
#include <vector>

#include "platform/fs/descriptor.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/path_parts.hpp"
#include "platform/fs/temporary.hpp"
#include "platform/fs/user_file.hpp"
#include "platform/fs/write_all.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::misc {
namespace {

using files::path_file_name;
using files::path_join;
using files::path_parent;

using files::Descriptor;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

IoResult<void> copy_by_reading(int in, int out) {
    std::vector<char> buffer(256 * 1024);
    while (true) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(io_error(errno));
        }
        if (got == 0) return {};
        ORVIA_TRY(files::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got))));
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

bool within(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            (root.back() == '/' || path[root.size()] == '/'));
}

using Identity = EntryIdentity;

IoResult<Identity> identity_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(io_error(errno));
    return Identity{info.st_dev, info.st_ino};
}

// One folder of a removal on the way down: which it is, its name in the folder above, and its
// subfolders still to remove.
struct Level {
    Identity identity;
    std::string name;
    std::vector<std::string> subfolders;
    bool relisted = false;
};

// Removes what in the folder is not a folder; its subfolders' names are the result. The listing
// has a descriptor of its own, so its position is not the caller's.
IoResult<std::vector<std::string>> clear_files(int folder) {
    Descriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return fail(io_error(errno));
    Dir dir(::fdopendir(listing.get()));
    if (!dir) return fail(io_error(errno));
    listing.release();  // the DIR owns it now
    std::vector<std::string> subfolders;
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return fail(io_error(errno));
            return subfolders;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return fail(io_error(errno));
        }
        if (S_ISDIR(info.st_mode)) {
            subfolders.emplace_back(name);
        } else if (::unlinkat(folder, entry->d_name, 0) != 0 && errno != ENOENT) {
            return fail(io_error(errno));
        }
    }
}

}  // namespace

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


namespace {

// The source of a copy, opened as a user file; a folder keeps the text the copy has always given it.
IoResult<Descriptor> open_copy_source(std::string_view source, struct stat& info) {
    auto in = files::open_user_file(source, O_RDONLY, 0, &info);
    if (!in) {
        if (in.error().code == EISDIR) return fail(fixed_error(text::NOT_A_REGULAR_FILE));
        return fail(std::move(in).error());
    }
    return std::move(in).value();
}

// Content, permission bits and "user." attributes from `in` into `out` (whose mode is
// `out_mode`), then close's result.
IoResult<void> fill_copy(int in, const struct stat& info, Descriptor& out, mode_t out_mode) {
    ORVIA_TRY(copy_content(in, out.get()));
    if ((out_mode & 07777) != (info.st_mode & 07777) && ::fchmod(out.get(), info.st_mode & 07777) != 0)
        return fail(io_error(errno));
    copy_user_attributes(in, out.get());
    if (out.close() != 0) return fail(io_error(errno));
    return {};
}

}  // namespace

IoResult<void> copy_regular_file(std::string_view source, std::string_view destination) {
    if (has_nul(source) || has_nul(destination)) return fail(nul_error());
    struct stat info {};
    auto in = ORVIA_TRY(open_copy_source(source, info));
    // No O_TRUNC yet: the destination may be the source itself under another name, which only
    // the two open descriptors can tell.
    struct stat existing {};
    // A file this call creates can be neither a FIFO nor the source; only one that already
    // stands there takes the checks of a user's file.
    const std::string to(destination);
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 0777));
    if (out) {
        if (::fstat(out.get(), &existing) != 0) return fail(io_error(errno));
        return fill_copy(in.get(), info, out, existing.st_mode);
    }
    if (errno != EEXIST) return fail(io_error(errno));
    out = ORVIA_TRY(files::open_user_file(destination, O_WRONLY | O_CREAT, info.st_mode & 0777, &existing));
    if (existing.st_dev == info.st_dev && existing.st_ino == info.st_ino) return fail(fixed_error(SAME_FILE));
    // Only a file that held data is truncated: on ext4 a truncation to zero makes the close
    // write the whole new content back at once (the replace-by-truncate guard), a file just
    // created has nothing to cut.
    if (existing.st_size > 0 && ::ftruncate(out.get(), 0) != 0) return fail(io_error(errno));
    return fill_copy(in.get(), info, out, existing.st_mode);
}

IoResult<void> replace_with_copy(std::string_view source, std::string_view destination) {
    if (has_nul(source) || has_nul(destination)) return fail(nul_error());
    struct stat info {};
    auto in = ORVIA_TRY(open_copy_source(source, info));
    const auto name = path_file_name(destination);
    if (!name) return fail(io_error(EISDIR));
    struct stat existing {};
    if (::stat(std::string(destination).c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) return fail(io_error(EISDIR));
        if (!S_ISREG(existing.st_mode)) return fail(fixed_error(files::not_regular_file_text(destination)));
        if (existing.st_dev == info.st_dev && existing.st_ino == info.st_ino) return fail(fixed_error(SAME_FILE));
    } else if (errno != ENOENT) {
        return fail(io_error(errno));
    }
    const std::string folder = path_parent(destination).value_or("");
    Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(io_error(errno));
    auto temp = ORVIA_TRY(files::create_temporary(dir.get(), *name, info.st_mode & 0777));
    auto filled = fill_copy(in.get(), info, temp.file, 0);
    if (filled && ::renameat(dir.get(), temp.name.c_str(), dir.get(), name->c_str()) != 0) filled = fail(io_error(errno));
    if (!filled) {
        temp.file.reset();
        ::unlinkat(dir.get(), temp.name.c_str(), 0);
        return filled;
    }
    files::clear_stale_temporaries(dir.get(), *name);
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
    Descriptor current(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current) return fail(io_error(errno));
    const Identity top_identity = ORVIA_TRY(identity_of(current.get()));
    std::vector<Level> levels;
    levels.push_back({top_identity, {}, ORVIA_TRY(clear_files(current.get())), false});
    levels.back().relisted = levels.back().subfolders.empty();
    while (true) {
        Level& level = levels.back();
        if (!level.subfolders.empty()) {
            const std::string name = std::move(level.subfolders.back());
            level.subfolders.pop_back();
            Descriptor child(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) {
                if (errno == ENOENT) continue;
                return fail(io_error(errno));
            }
            const Identity identity = ORVIA_TRY(identity_of(child.get()));
            current = std::move(child);
            auto subfolders = ORVIA_TRY(clear_files(current.get()));
            const bool leaf = subfolders.empty();
            levels.push_back({identity, name, std::move(subfolders), leaf});
            continue;
        }
        if (!level.relisted) {
            // What appeared while its subfolders were being removed.
            level.relisted = true;
            level.subfolders = ORVIA_TRY(clear_files(current.get()));
            continue;
        }
        if (levels.size() == 1) break;

        // Back up through "..", which must still be the folder we came down from, holding this
        // one under the same name: a folder moved elsewhere meanwhile would lead the removal
        // into a tree nobody asked to remove.
        Descriptor parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent) return fail(io_error(errno));
        if (ORVIA_TRY(identity_of(parent.get())) != levels[levels.size() - 2].identity)
            return fail(fixed_error(FOLDER_MOVED));
        struct stat entry {};
        if (::fstatat(parent.get(), level.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
            Identity{entry.st_dev, entry.st_ino} != level.identity)
            return fail(fixed_error(FOLDER_MOVED));
        const std::string name = std::move(level.name);
        levels.pop_back();
        current = std::move(parent);
        if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0) return fail(io_error(errno));
    }
    current.reset();
    if (::lstat(top.c_str(), &info) != 0 || Identity{info.st_dev, info.st_ino} != top_identity)
        return fail(fixed_error(FOLDER_MOVED));
    if (::rmdir(top.c_str()) != 0) return fail(io_error(errno));
    return {};
}

IoResult<void> copy_dir_recursive(std::string_view source, std::string_view destination) {
    if (has_nul(source) || has_nul(destination)) return fail(nul_error());
    const std::string root = real_path(source);
    if (root.empty()) return fail(io_error(errno));
    // Copying a folder into itself would copy the copy again, level after level.
    const std::string target = resolved_location(destination, true);
    if (target.empty() || within(target, root)) return fail(fixed_error(DESTINATION_INSIDE_SOURCE));
    files::TreeCopyOptions options{
        .links = files::TreeLinks::KeepLeaving,
        .skipped_names = {},
        .copy_file = [](const std::string& from, const std::string& to) -> IoResult<bool> {
            ORVIA_TRY(copy_regular_file(from, to));
            return true;
        },
        .skipped = {},
    };
    ORVIA_TRY(files::copy_tree(source, destination, options));
    return {};
}

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equal_but_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// `name` as `folder` lists it: itself, or the one listed name that differs only in case.
IoResult<std::string> listed_spelling(const std::string& folder, const std::string& name) {
    Dir dir(::opendir(folder.c_str()));
    if (!dir) return fail(io_error(errno));
    std::optional<std::string> other;
    std::size_t others = 0;
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return fail(io_error(errno));
            break;
        }
        const std::string_view listed = entry->d_name;
        if (listed == name) return name;
        if (equal_but_case(listed, name)) {
            other = std::string(listed);
            ++others;
        }
    }
    if (others != 1) return fail(fixed_error(SPELLING_UNKNOWN));
    return *other;
}

}  // namespace

IoResult<Location> locate(std::string_view path, bool follow_last) {
    Location location;
    const std::string resolved = resolved_location(path, follow_last);
    if (resolved.empty()) return fail(has_nul(path) ? nul_error() : io_error(errno ? errno : ENOENT));
    struct stat info {};
    if (::lstat("/", &info) != 0) return fail(io_error(errno));
    location.path.push_back('/');
    location.chain.push_back({info.st_dev, info.st_ino});
    location.exists = true;
    for (std::size_t at = 1; at < resolved.size();) {
        std::size_t slash = resolved.find('/', at);
        if (slash == std::string::npos) slash = resolved.size();
        std::string part = resolved.substr(at, slash - at);
        at = slash + 1;
        if (part.empty()) continue;
        if (location.exists) {
            const std::string next = path_join(location.path, part);
            if (::lstat(next.c_str(), &info) != 0) {
                location.exists = false;
            } else {
                std::string spelled = ORVIA_TRY(listed_spelling(location.path, part));
                location.respelled = spelled != part;
                if (location.respelled && ::lstat(path_join(location.path, spelled).c_str(), &info) != 0)
                    return fail(io_error(errno));
                part = std::move(spelled);
                location.chain.push_back({info.st_dev, info.st_ino});
            }
        }
        if (!location.exists) location.respelled = false;
        location.path = path_join(location.path, part);
    }
    return location;
}

std::string resolved_location(std::string_view path, bool follow_last) {
    if (has_nul(path)) return {};
    // "link/" and "link/." name what the link leads to, as the system resolves them.
    follow_last = follow_last || path.ends_with('/') || path.ends_with("/.") || path == ".";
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
            resolved.resize(cut == 0 ? 1 : cut);
            continue;
        }
        std::string next = path_join(resolved, parts[i]);
        struct stat info {};
        if (existing && ::lstat(next.c_str(), &info) != 0) existing = false;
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

}  // namespace orvia::misc
