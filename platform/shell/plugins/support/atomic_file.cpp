/*
 * Passes the stock plugins' file calls on to the files layer and turns its errors into the shell's
 * plain Error. Reading and writing a whole file first go through check_path_text, so a bad path
 * fails before the files layer is called. No state is kept between calls.
 */
#include "platform/shell/plugins/support/atomic_file.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/folders.hpp"
#include "platform/fs/read_user_file.hpp"

namespace orvia::shell::stock {
namespace fs = std::filesystem;

namespace {

Result<void> plain(files::FileResult<void> result) {
    if (!result) return fail(std::move(result).error().text);
    return {};
}

}  // namespace

Result<void> check_path_text(std::string_view path) {
    // System calls take C strings, which end at the first NUL: "a\0b" would silently name the file
    // "a".
    if (path.find('\0') != std::string_view::npos) return fail("path contains a NUL byte");
    return {};
}

Result<void> create_folders(std::string_view path) { return plain(files::create_folders(path)); }

Result<void> ensure_folder(const fs::path& folder, std::optional<mode_t> mode) {
    return plain(files::ensure_folder(folder.native(), mode));
}

Result<void> write_file_atomically(const fs::path& path, std::string_view content, FileModes modes,
                                   const WarningSink& warn) {
    ORVIA_TRY(check_path_text(path.native()));
    return plain(files::write_atomically(path.native(), content, modes, warn));
}

Result<std::optional<std::string>> read_whole_file(const fs::path& path) {
    ORVIA_TRY(check_path_text(path.native()));
    auto content = files::read_user_file(path, MAX_CONFIG_FILE_BYTES);
    if (content) return std::optional<std::string>(std::move(*content));
    // Only a missing file becomes an empty optional, which is a success; other failures, such as a
    // refused permission, stay errors, so callers can tell "nothing saved yet" from "cannot be
    // read".
    if (content.error().errnum == ENOENT) return std::optional<std::string>{};
    return fail(fmt::format("Failed to read {}: {}", path.string(), content.error().message));
}

}  // namespace orvia::shell::stock
