/*
 * Wraps opendir and readdir so that a listing hands out one entry at a time and a failed read
 * stays distinct from the end. Both ways of opening hand their DIR stream to a DirListing, whose
 * pointer closes it.
 */
#include "platform/fs/dir_listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs/descriptor.hpp"

namespace orvia::files {

FileResult<DirListing> DirListing::open(std::string_view path) {
    if (has_nul(path)) return fail(nul_error());
    DIR* dir = ::opendir(std::string(path).c_str());
    if (!dir) return fail(io_error(errno));
    return DirListing(dir);
}

FileResult<DirListing> DirListing::open_at(int folder, const char* name) {
    // Until fdopendir succeeds, the Descriptor closes the fd on each early return.
    Descriptor fd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(io_error(errno));
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return fail(io_error(errno));
    fd.release();  // the stream owns it now
    return DirListing(dir);
}

FileResult<std::optional<DirEntry>> DirListing::next() {
    while (true) {
        // readdir returns null both at the end and on error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(m_dir.get());
        if (!entry) {
            if (errno != 0) return fail(io_error(errno));
            return std::optional<DirEntry>();
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        return std::optional<DirEntry>(DirEntry{name, entry->d_ino, entry->d_type});
    }
}

int DirListing::fd() const { return ::dirfd(m_dir.get()); }

}  // namespace orvia::files
