#include "platform/fs/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/fs/path_parts.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::files {

FileResult<void> create_folders(std::string_view path) {
    if (has_nul(path)) return fail(nul_error());
    const std::string whole(path);
    std::size_t at = 0;
    while (at <= whole.size()) {
        std::size_t slash = whole.find('/', at);
        if (slash == std::string::npos) slash = whole.size();
        const std::string prefix = whole.substr(0, slash);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0) {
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

}  // namespace orvia::files
