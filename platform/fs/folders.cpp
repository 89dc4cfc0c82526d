/*
 * Makes folders at three levels of strictness. create_folders walks a path and makes each prefix
 * in turn; ensure_folder uses it for the parents, then creates the last component itself and can
 * force its mode. ensure_private_folder stands apart: it makes one folder only, compares what the
 * path showed with what it opened, and checks the owner before setting 0700. Its faults become
 * messages in private_folder_text.
 */
#include "platform/fs/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"
#include "platform/fs/path_parts.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::files {

FileResult<void> create_folders(std::string_view path, mode_t mode) {
    if (has_nul(path)) return fail(nul_error());
    const std::string whole(path);
    std::size_t at = 0;
    // Each round takes the path up to the next slash: "/a/b" gives "", "/a" and "/a/b", and the
    // empty prefix is skipped. Because of <=, a trailing slash gets a last round of its own, so
    // "a/" still reaches whole.size() and the folder check below.
    while (at <= whole.size()) {
        std::size_t slash = whole.find('/', at);
        if (slash == std::string::npos) slash = whole.size();
        const std::string prefix = whole.substr(0, slash);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0) {
            const int error = errno;
            if (error != EEXIST) return fail(io_error(error));
            // Something that is not a folder at the end; in the middle the next mkdir says ENOTDIR.
            struct stat info {};
            if (slash == whole.size() && (::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
                return fail(io_error(EEXIST));
        }
        at = slash + 1;
    }
    return {};
}

FileResult<void> ensure_folder(std::string_view path, std::optional<mode_t> mode) {
    if (has_nul(path)) return fail(nul_error());
    const std::string folder(path);
    auto failed = [&](std::string_view what, const std::string& where, int error) {
        return fail(FileError{error, fmt::format("{} {}: {}", what, where, text::io_error_text(error))});
    };
    if (auto parent = path_parent(folder); parent && !parent->empty()) {
        if (auto made = create_folders(*parent); !made)
            return fail(FileError{made.error().code,
                                  fmt::format("Failed to create folder {}: {}", *parent, made.error().text)});
    }
    // EEXIST goes on to the stat below, which follows links: a link to a folder is accepted, and
    // the chmod then changes the folder it leads to.
    if (::mkdir(folder.c_str(), mode.value_or(0777)) != 0 && errno != EEXIST)
        return failed("Failed to create folder", folder, errno);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return failed("Failed to read folder", folder, errno);
    if (!S_ISDIR(info.st_mode)) return fail(FileError{ENOTDIR, fmt::format("Not a folder: {}", folder)});
    // mkdir applies the umask; a private folder must end up exactly at its mode.
    if (mode && (info.st_mode & 07777) != *mode && ::chmod(folder.c_str(), *mode) != 0)
        return failed("Failed to set the mode of", folder, errno);
    return {};
}

Result<void, PrivateFolderError> ensure_private_folder(std::string_view path, OthersAccess others, uid_t owner) {
    using Fault = PrivateFolderFault;
    auto refused = [](Fault fault, int code = 0) { return fail(PrivateFolderError{fault, code, 0}); };
    if (has_nul(path)) return refused(Fault::Create, EINVAL);
    const std::string folder(path);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refused(Fault::Create, errno);
    struct stat seen {};
    if (::lstat(folder.c_str(), &seen) != 0) return refused(Fault::Read, errno);
    if (S_ISLNK(seen.st_mode)) return refused(Fault::Link);
    if (!S_ISDIR(seen.st_mode)) return refused(Fault::NotFolder);
    const Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) return errno == ELOOP ? refused(Fault::Link) : refused(Fault::Read, errno);
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0) return refused(Fault::Read, errno);
    // The lstat looked at the path, the fstat at the opened folder; a different device or inode
    // means the path was swapped in between. From here on the checks and the fchmod use the
    // descriptor, so a later rename cannot redirect them.
    if (info.st_dev != seen.st_dev || info.st_ino != seen.st_ino) return refused(Fault::Changed);
    if (info.st_uid != owner) return fail(PrivateFolderError{Fault::OtherOwner, 0, info.st_uid});
    // Mode 0750 leaves 050 here and is refused, or goes on to the fchmod under Narrow. A folder
    // just made with 0700 has no such bits, as the umask only clears bits.
    if ((info.st_mode & 077) != 0 && others == OthersAccess::Refuse) return refused(Fault::OthersMayEnter);
    // The umask or an inherited set-group-ID bit may leave a new folder at another mode.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(opened.get(), 0700) != 0) return refused(Fault::SetMode, errno);
    return {};
}

// The four faults that break out share the last text, which shows neither code nor owner; a caller
// that needs those reads them from the error.
std::string private_folder_text(std::string_view folder, const PrivateFolderError& error) {
    switch (error.fault) {
        case PrivateFolderFault::Create:
            return fmt::format("Failed to create folder {}: {}", folder, text::io_error_text(error.code));
        case PrivateFolderFault::Read:
            return fmt::format("Failed to read folder {}: {}", folder, text::io_error_text(error.code));
        case PrivateFolderFault::NotFolder: return fmt::format("Not a folder: {}", folder);
        case PrivateFolderFault::SetMode:
            return fmt::format("Failed to set the mode of {}: {}", folder, text::io_error_text(error.code));
        case PrivateFolderFault::Link:
        case PrivateFolderFault::Changed:
        case PrivateFolderFault::OtherOwner:
        case PrivateFolderFault::OthersMayEnter: break;
    }
    return fmt::format("{} is not a private folder of this user", folder);
}

}  // namespace orvia::files
