#include "platform/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/path_parts.hpp"
#include "platform/fs/temporary.hpp"
#include "platform/fs/write_all.hpp"
#include "platform/text/escape.hpp"

namespace orvia::files {
namespace {

int fsync_retrying(int fd) {
    int result;
    do result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    return result;
}

FileResult<void> flush_folder(const std::string& folder) {
    Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || fsync_retrying(dir.get()) != 0) return fail(io_error(errno));
    return {};
}

constexpr std::size_t COPY_CHUNK = 256 * 1024;

// The steps of both writers; `fill` puts the content into the temporary file.
FileResult<void> replace_atomically(std::string_view path, FileModes modes, const WarningSink& warn,
                                    const std::function<FileResult<void>(int fd)>& fill) {
    if (has_nul(path)) return fail(nul_error());
    const std::string given(path);
    const std::string given_folder = path_parent(given).value_or("");
    if (modes.private_folder) {
        ORVIA_TRY(ensure_folder(given_folder.empty() ? "." : given_folder, modes.private_folder));
    } else {
        ORVIA_TRY(create_folders(given_folder));
    }
    std::string target = given;
    if (modes.at_link == AtLink::WriteTarget) target = ORVIA_TRY(final_link_target(given));
    const std::string folder = target == given ? given_folder : path_parent(target).value_or("");

    // A target without a file name gets its temporary inside itself, as the name says.
    const auto name = path_file_name(target);
    const std::string temp_folder = name ? folder : target;
    const std::string base = name.value_or("temp");
    // O_PATH: a folder we may write but not list still takes the temporary and the rename.
    Descriptor dir(::open(temp_folder.empty() ? "." : temp_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(io_error(errno));
    auto temp = ORVIA_TRY(create_temporary(dir.get(), base, modes.file.value_or(0666)));
    Descriptor& file = temp.file;
    auto abandon = [&](FileError error) -> FileResult<void> {
        file.reset();
        ::unlinkat(dir.get(), temp.name.c_str(), 0);
        return fail(std::move(error));
    };
    if (modes.file && ::fchmod(file.get(), *modes.file) != 0) return abandon(io_error(errno));
    if (auto filled = fill(file.get()); !filled) return abandon(std::move(filled).error());
    if (fsync_retrying(file.get()) != 0) return abandon(io_error(errno));
    if (file.close() != 0) return abandon(io_error(errno));
    if (::renameat(dir.get(), temp.name.c_str(), AT_FDCWD, target.c_str()) != 0) return abandon(io_error(errno));

    // The new content is in place: whatever follows cannot make this write a failure.
    clear_stale_temporaries(dir.get());
    if (auto flushed = flush_folder(folder); !flushed && warn)
        warn(fmt::format("{} was replaced, but its folder could not be flushed to disk: {}", text::quote_path(target),
                         flushed.error().text));
    return {};
}

}  // namespace

FileResult<std::string> final_link_target(std::string_view path) {
    if (has_nul(path)) return fail(nul_error());
    std::string current(path);
    for (int followed = 0;; ++followed) {
        struct stat info {};
        // Whatever is not a link (nothing at all, too) is where the write goes; its own errors
        // come from the write's steps.
        if (::lstat(current.c_str(), &info) != 0) return current;
        if (!S_ISLNK(info.st_mode)) {
            // A link is kept only for a file: a device, a FIFO or a folder at its end is never
            // replaced by a file of ours.
            if (followed == 0 || S_ISREG(info.st_mode)) return current;
            return fail(FileError{S_ISDIR(info.st_mode) ? EISDIR : 0,
                                  fmt::format("{} is a symbolic link to {}, which is not a regular file",
                                              text::quote_path(path), text::quote_path(current))});
        }
        if (followed == MAX_LINKS)
            return fail(FileError{ELOOP, fmt::format("{} is a symbolic link that never reaches a file (a loop, "
                                                     "or more than {} links)",
                                                     text::quote_path(path), MAX_LINKS)});
        std::string link(PATH_MAX, '\0');
        const ssize_t got = ::readlink(current.c_str(), link.data(), link.size());
        if (got < 0) return fail(io_error(errno));
        if (static_cast<std::size_t>(got) == link.size()) return fail(io_error(ENAMETOOLONG));
        link.resize(static_cast<std::size_t>(got));
        // A relative link is read from the folder that holds it.
        current = link.starts_with('/') ? link : path_join(path_parent(current).value_or(""), link);
    }
}

std::string atomic_temp_path(std::string_view path) {
    const auto name = path_file_name(path);
    const std::string temp_name = temporary_name(name.value_or("temp"));
    if (!name) return path_join(path, temp_name);
    return path_join(path_parent(path).value_or(""), temp_name);
}

FileResult<void> write_atomically(std::string_view path, std::string_view content, FileModes modes,
                                  const WarningSink& warn) {
    return replace_atomically(path, modes, warn, [&](int fd) { return write_all(fd, content); });
}

FileResult<void> copy_atomically(int source, std::string_view path, FileModes modes, const WarningSink& warn) {
    return replace_atomically(path, modes, warn, [&](int fd) -> FileResult<void> {
        std::vector<char> chunk(COPY_CHUNK);
        for (;;) {
            const ssize_t got = ::read(source, chunk.data(), chunk.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                return fail(io_error(errno));
            }
            if (got == 0) return {};
            ORVIA_TRY(write_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(got))));
        }
    });
}

}  // namespace orvia::files
