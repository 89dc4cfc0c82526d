#include "platform/zip/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/text/escape.hpp"
#include "platform/text/io_error.hpp"
#include "platform/zip/create.hpp"
#include "platform/zip/fd.hpp"
#include "platform/zip/reader.hpp"

namespace orvia::zip {
namespace {

constexpr std::size_t COPY_CHUNK = 256 * 1024;
constexpr std::string_view LINK_REFUSED = "refusing to follow a symbolic link inside the destination";
constexpr std::string_view NO_SPACE = "not enough free space on the file system";

std::string join(const std::string& folder, std::string_view name) {
    if (folder.empty() || folder.back() == '/') return folder + std::string(name);
    return folder + "/" + std::string(name);
}

std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A failed openat names the link rather than the kernel's "Too many levels of symbolic links".
std::string open_error_text(int dir, const std::string& name, int error) {
    struct stat st {};
    if ((error == ELOOP || error == ENOTDIR) &&
        ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::string(LINK_REFUSED);
    return text::io_error_text(error);
}

// Opens (creating as needed) each folder of `components` below `top`, never following links.
Result<UniqueFd> walk_folders(int top, const std::vector<std::string>& components, std::size_t count) {
    UniqueFd current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return fail(text::io_error_text(errno));
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = components[i];
        if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(text::io_error_text(errno));
        int next = ::openat(current.get(), name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail(open_error_text(current.get(), name, errno));
        current.reset(next);
    }
    return current;
}

// Opens the file for writing, truncated. An existing file with other hard links is replaced
// instead, so that a link to a file elsewhere is not written through.
Result<UniqueFd> open_target(int dir, const std::string& name) {
    if (name.empty()) return fail(text::io_error_text(EISDIR));
    // O_NONBLOCK: a FIFO already at the target must not hang the extraction.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int raw = ::openat(dir, name.c_str(), flags, 0666);
    if (raw < 0) return fail(open_error_text(dir, name, errno));
    UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(text::io_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("the target exists and is not a regular file");
    if (st.st_nlink > 1) {
        fd.reset();
        if (::unlinkat(dir, name.c_str(), 0) != 0) return fail(text::io_error_text(errno));
        raw = ::openat(dir, name.c_str(), flags | O_EXCL, 0666);
        if (raw < 0) return fail(open_error_text(dir, name, errno));
        fd.reset(raw);
    }
    if (::ftruncate(fd.get(), 0) != 0) return fail(text::io_error_text(errno));
    if (::fcntl(fd.get(), F_SETFL, O_WRONLY) != 0) return fail(text::io_error_text(errno));
    return fd;
}

// Removes `name` in `dir` if it is still the file open as fd.
void remove_if_same(int dir, const std::string& name, int fd) {
    struct stat open_file {}, named {};
    if (::fstat(fd, &open_file) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino)
        ::unlinkat(dir, name.c_str(), 0);
}

// Whether the file system holding fd has room for `size` more bytes, counting only what
// ordinary users may take (a root process could otherwise fill the reserve). A file system that
// reports no sizes is left to the write's own ENOSPC.
bool has_room(int fd, std::size_t size) {
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) != 0 || fs.f_blocks == 0) return true;
    std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    if (unit == 0) return true;
    return std::uint64_t(fs.f_bavail) >= (std::uint64_t(size) + unit - 1) / unit;
}

// Writes one decompressed chunk; no_space tells a full file system from other failures.
Result<void> write_chunk(int fd, const char* data, std::size_t size, bool& no_space) {
    if (!has_room(fd, size)) {
        no_space = true;
        return fail(std::string(NO_SPACE));
    }
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSPC || errno == EDQUOT) {
                no_space = true;
                return fail(std::string(NO_SPACE));
            }
            return fail(text::io_error_text(errno));
        }
        if (n == 0) return fail(std::string(text::WRITE_ZERO));
        data += n;
        size -= std::size_t(n);
    }
    return {};
}

// The entry's data into fd, checked against the room left before each write, so an archive
// that decompresses to more than the disk holds stops where it no longer fits.
Result<std::uint64_t> copy_entry(EntryReader& data, int fd, std::vector<char>& buffer, bool& no_space) {
    std::uint64_t total = 0;
    while (true) {
        std::size_t n = ORVIA_TRY(data.read(buffer.data(), buffer.size()));
        if (n == 0) return total;
        ORVIA_TRY(write_chunk(fd, buffer.data(), n, no_space));
        total += n;
    }
}

}  // namespace

ResolvedName resolve_entry_name(std::string_view name) {
    ResolvedName resolved;
    if (name.find('\0') != std::string_view::npos) return resolved;
    std::string normalised(name);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    if (normalised.starts_with('/')) return resolved;
    std::size_t at = 0;
    while (at <= normalised.size()) {
        std::size_t slash = std::min(normalised.find('/', at), normalised.size());
        std::string component = normalised.substr(at, slash - at);
        at = slash + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (resolved.components.empty()) return ResolvedName{};
            resolved.components.pop_back();
            continue;
        }
        resolved.components.push_back(std::move(component));
    }
    resolved.safe = true;
    return resolved;
}

Result<std::size_t> extract_archive(const std::string& zip_path, const std::string& destination,
                                    const ExtractOptions& options) {
    if (zip_path.find('\0') != std::string::npos)
        return fail(fmt::format("Failed to open ZIP file: {}", text::NUL_IN_FILE_NAME));
    int raw = ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return fail(fmt::format("Failed to open ZIP file: {}", text::io_error_text(errno)));
    auto opened = Reader::open(UniqueFd(raw));
    if (!opened) return fail(fmt::format("Failed to read ZIP archive: {}", opened.error().message));
    const Reader& archive = *opened;

    std::uint64_t total = archive.total_uncompressed_size();
    if (auto made = create_folders(destination); !made)
        return fail(fmt::format("Failed to create destination directory: {}", made.error().message));
    int top_raw = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top_raw < 0)
        return fail(fmt::format("Failed to create destination directory: {}", text::io_error_text(errno)));
    UniqueFd top(top_raw);

    const auto& entries = archive.entries();
    std::vector<char> buffer(COPY_CHUNK);
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const EntryInfo& entry = entries[i];
        if (options.on_progress) options.on_progress({i, entries.size(), done, total, &entry});
        auto data = archive.open_entry(i);
        if (!data) return fail(fmt::format("Failed to read archive entry {}: {}", i, data.error().message));
        ResolvedName resolved = resolve_entry_name(entry.name);
        if (!resolved.safe) return fail(fmt::format("Unsafe filename in archive: {}", entry.name));
        std::string normalised = entry.name;
        std::replace(normalised.begin(), normalised.end(), '\\', '/');
        std::string target = join(destination, normalised);
        const auto& parts = resolved.components;

        if (entry.is_folder()) {
            if (auto folder = walk_folders(top.get(), parts, parts.size()); !folder)
                return fail(fmt::format("Failed to create directory {}: {}", text::quote_path(target),
                                        folder.error().message));
            continue;
        }
        std::size_t folders = parts.empty() ? 0 : parts.size() - 1;
        auto parent = walk_folders(top.get(), parts, folders);
        if (!parent)
            return fail(fmt::format("Failed to create parent directory {}: {}",
                                    text::quote_path(parent_of(target)), parent.error().message));
        auto file = open_target(parent->get(), parts.empty() ? std::string() : parts.back());
        if (!file)
            return fail(fmt::format("Failed to create file {}: {}", text::quote_path(target),
                                    file.error().message));
        bool no_space = false;
        auto copied = copy_entry(*data, file->get(), buffer, no_space);
        if (!copied) {
            // Half a file the disk could not hold is of no use and only takes the last room.
            if (no_space) remove_if_same(parent->get(), parts.back(), file->get());
            return fail(fmt::format("Failed to write file {}: {}", text::quote_path(target),
                                    copied.error().message));
        }
        done += *copied;
        if (auto mode = entry.unix_mode()) {
            // Permission bits only: set-id and sticky bits from an archive are not honoured.
            while (::fchmod(file->get(), mode_t(*mode & 0777)) != 0 && errno == EINTR) {
            }
        }
    }
    if (options.on_progress) options.on_progress({entries.size(), entries.size(), done, total, nullptr});
    return entries.size();
}

}  // namespace orvia::zip
