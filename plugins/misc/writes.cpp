#include "plugins/misc/writes.hpp"
#include "platform/fs/folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "libs/log-setup/log.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/path_parts.hpp"
#include "platform/fs/user_file.hpp"
#include "platform/fs/write_all.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/io_error.hpp"
#include "plugins/misc/file_system.hpp"

namespace orvia::misc {
namespace {

IoResult<void> create_parent(std::string_view path) {
    auto parent = files::path_parent(path);
    if (!parent || parent->empty()) return {};
    return files::create_folders(*parent);
}

// Opens `path` as a user file with `flags` (0666 less the umask for a new file) and writes all
// of `bytes`; `open_failed` and `write_failed` tell the two steps apart.
Result<void> write_whole(const std::string& path, int flags, std::string_view bytes, std::string_view open_failed,
                         std::string_view write_failed) {
    auto file = files::open_user_file(path, flags | O_WRONLY, 0666);
    if (!file) return fail(fmt::format(fmt::runtime(open_failed), path, file.error().text));
    auto written = files::write_all(file->get(), bytes);
    const int close_error = file->close() != 0 ? errno : 0;
    if (!written) return fail(fmt::format(fmt::runtime(write_failed), path, written.error().text));
    if (close_error != 0) return fail(fmt::format(fmt::runtime(write_failed), path, text::io_error_text(close_error)));
    return {};
}

// The new content is in place; the log hears that its folder may not survive a crash.
void warn_after_write(const std::string& warning) { ORVIA_WARN("misc::commands", "{}", warning); }

}  // namespace

namespace commands {

Result<void> write_text_file(shell::AppHandle&, const WriteArgs& args) {
    if (has_nul(args.path))
        return fail(fmt::format("Failed to write file {} atomically: {}", args.path, text::NUL_IN_FILE_NAME));
    // The interface's atomic write puts a new file at the path itself: a link there is replaced.
    auto written =
        files::write_atomically(args.path, args.content, files::UMASKED_FILE_REPLACING_LINK, warn_after_write);
    if (!written) return fail(fmt::format("Failed to write file {} atomically: {}", args.path, written.error().text));
    return {};
}

Result<void> write_base64_file(shell::AppHandle&, const Base64Args& args) {
    // Folders first: they exist even when the content then proves undecodable.
    if (auto made = create_parent(args.path); !made)
        return fail(fmt::format("Failed to create directory: {}", made.error().text));
    auto bytes = text::base64_decode(args.base64_content);
    if (!bytes) return fail(fmt::format("Failed to decode Base64 content: {}", bytes.error().message));
    std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return write_whole(args.path, O_CREAT | O_TRUNC, view, "Failed to write binary file {}: {}",
                       "Failed to write binary file {}: {}");
}

Result<void> append_text_file(shell::AppHandle&, const WriteArgs& args) {
    if (auto made = create_parent(args.path); !made)
        return fail(fmt::format("Failed to create directory: {}", made.error().text));
    return write_whole(args.path, O_APPEND | O_CREAT, args.content, "Failed to open file {}: {}",
                       "Failed to append to file {}: {}");
}

}  // namespace commands

}  // namespace orvia::misc
