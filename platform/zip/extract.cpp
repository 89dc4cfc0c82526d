#include "platform/zip/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/temporary.hpp"
#include "platform/fs/user_file.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/io_error.hpp"
#include "platform/zip/create.hpp"
#include "platform/zip/fd.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/write_all.hpp"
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

// Passes (creating as needed) each folder of `components` below `top`, never following links.
// The folders are only passed, never listed: O_PATH needs search permission alone, so a folder
// the user may enter but not read (0311) is no obstacle.
Result<UniqueFd> walk_folders(int top, const std::vector<std::string>& components, std::size_t count) {
    UniqueFd current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return fail(text::io_error_text(errno));
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = components[i];
        if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(text::io_error_text(errno));
        // A link, a file or anything else that is no folder fails here with ENOTDIR.
        int next = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail(open_error_text(current.get(), name, errno));
        current.reset(next);
    }
    return current;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Where an entry's data goes: an existing regular file is written in place (truncated once it is
// known to be what was looked at), so its links, owner and folder stay as they are and a
// folder the user may not change (0555) takes it; nothing at the name gets a new file, written
// as a temporary that is renamed over the name once whole. The archive being read is never
// truncated: a target that is the archive's own file (its own name, or another link of it)
// gets a new file too, and the archive is read to its end from the file it was opened as.
struct Output {
    UniqueFd file;
    std::string temporary;  // its name in the folder; empty when the target is written in place
};

Result<Output> new_output(int dir, const std::string& name) {
    auto temp = files::create_temporary(dir, name, 0666);
    if (!temp) return fail(std::move(temp).error().text);
    return Output{std::move(temp->file), std::move(temp->name)};
}

Result<Output> open_output(int dir, const std::string& name, const std::string& target, const struct stat& archive) {
    if (name.empty()) return fail(text::io_error_text(EISDIR));
    struct stat seen {};
    if (::fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return new_output(dir, name);
        return fail(text::io_error_text(errno));
    }
    if (S_ISLNK(seen.st_mode)) return fail(std::string(LINK_REFUSED));
    if (S_ISDIR(seen.st_mode)) return fail(text::io_error_text(EISDIR));
    if (!S_ISREG(seen.st_mode)) return fail("the target exists and is not a regular file");
    if (same_file(seen, archive)) return new_output(dir, name);
    UniqueFd file(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return fail(open_error_text(dir, name, errno));
    if (auto settled = files::settle_user_file(file.get(), target); !settled)
        return fail(std::move(settled).error().text);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return fail(text::io_error_text(errno));
    if (!same_file(opened, seen)) return fail("the target was replaced while it was opened");
    int truncated;
    do truncated = ::ftruncate(file.get(), 0);
    while (truncated != 0 && errno == EINTR);
    if (truncated != 0) return fail(text::io_error_text(errno));
    return Output{std::move(file), std::string()};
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
    auto written = files::write_all(fd, std::string_view(data, size));
    if (written) return {};
    if (written.error().code == ENOSPC || written.error().code == EDQUOT) {
        no_space = true;
        return fail(std::string(NO_SPACE));
    }
    return fail(std::move(written).error().text);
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
    // Never waits: a FIFO or a device named as the archive is refused at once.
    struct stat archive_file {};
    auto source = files::open_user_file(zip_path, O_RDONLY, 0666, &archive_file);
    if (!source) return fail(fmt::format("Failed to open ZIP file: {}", source.error().text));
    auto opened = Reader::open(std::move(source).value());
    if (!opened) return fail(fmt::format("Failed to read ZIP archive: {}", opened.error().message));
    const Reader& archive = *opened;

    std::uint64_t total = archive.total_uncompressed_size();
    if (auto made = files::create_folders(destination); !made)
        return fail(fmt::format("Failed to create destination directory: {}", made.error().text));
    // Only passed through, like every folder below it: search permission is all it needs.
    int top_raw = ::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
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
        const std::string name = parts.empty() ? std::string() : parts.back();
        auto output = open_output(parent->get(), name, target, archive_file);
        if (!output)
            return fail(fmt::format("Failed to create file {}: {}", text::quote_path(target), output.error().message));
        bool no_space = false;
        auto written = copy_entry(*data, output->file.get(), buffer, no_space);
        if (written) {
            if (auto mode = entry.unix_mode()) {
                // Permission bits only: set-id and sticky bits from an archive are not honoured.
                while (::fchmod(output->file.get(), mode_t(*mode & 0777)) != 0 && errno == EINTR) {
                }
            }
            if (output->file.close() != 0)
                written = fail(text::io_error_text(errno));
            else if (!output->temporary.empty() &&
                     ::renameat(parent->get(), output->temporary.c_str(), parent->get(), name.c_str()) != 0)
                written = fail(text::io_error_text(errno));
        }
        if (!written) {
            // A new file goes with its failure; a file written in place keeps what reached it.
            output->file.reset();
            if (!output->temporary.empty()) ::unlinkat(parent->get(), output->temporary.c_str(), 0);
            return fail(fmt::format("Failed to write file {}: {}", text::quote_path(target), written.error().message));
        }
        done += *written;
    }
    if (options.on_progress) options.on_progress({entries.size(), entries.size(), done, total, nullptr});
    return entries.size();
}

}  // namespace orvia::zip
