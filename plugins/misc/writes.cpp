#include "plugins/misc/writes.hpp"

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

struct WriteArgs {
    std::string path;
    std::string content;
};
ORVIA_JSON_RECORD(WriteArgs, path, content)

struct Base64Args {
    std::string path;
    std::string base64_content;
};
ORVIA_JSON_RECORD(Base64Args, path, base64_content)

IoResult<void> create_parent(std::string_view path) {
    auto parent = files::path_parent(path);
    if (!parent || parent->empty()) return {};
    return create_folders(*parent);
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

Commands writes_commands() {
    Commands commands;
    commands.push_back(blocking_task<WriteArgs>(
        "write_text_file", "null", "Writes a text file; no path restriction; parent folders are created.",
        [](shell::AppHandle&, const WriteArgs& args) -> Result<JsonValue> {
            if (has_nul(args.path))
                return fail(fmt::format("Failed to write file {} atomically: {}", args.path, text::NUL_IN_FILE_NAME));
            auto written = files::write_atomically(args.path, args.content, files::UMASKED_FILE, warn_after_write);
            if (!written)
                return fail(fmt::format("Failed to write file {} atomically: {}", args.path, written.error().text));
            return JsonValue(nullptr);
        },
        [](const WriteArgs&, const std::string& what) {
            return fmt::format("Failed to join atomic file writer task: {}", what);
        }));

    commands.push_back(blocking_task<Base64Args>(
        "write_base64_file", "null",
        "Writes Base64-encoded binary content to a file (no path restriction, parent folders created); used for "
        "binary exports made by the interface, such as PNG images of rendered diagrams; Base64 passes the command "
        "bridge more reliably than a byte array and matches the browser's canvas and blob exports.",
        [](shell::AppHandle&, const Base64Args& args) -> Result<JsonValue> {
            // Folders first: they exist even when the content then proves undecodable.
            if (auto made = create_parent(args.path); !made)
                return fail(fmt::format("Failed to create directory: {}", made.error().text));
            auto bytes = text::base64_decode(args.base64_content);
            if (!bytes) return fail(fmt::format("Failed to decode Base64 content: {}", bytes.error().message));
            std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            ORVIA_TRY(write_whole(args.path, O_CREAT | O_TRUNC, view, "Failed to write binary file {}: {}",
                                  "Failed to write binary file {}: {}"));
            return JsonValue(nullptr);
        },
        [](const Base64Args& args, const std::string&) {
            return fmt::format("Failed to write binary file {}: {}", args.path, text::BACKGROUND_TASK_FAILED);
        }));

    commands.push_back(blocking_task<WriteArgs>(
        "append_text_file", "null",
        "Appends text to the end of a file, creating it (and its parent folders) when missing; meant for "
        "append-only files such as JSON Lines, so the interface need not read and rewrite the whole file.",
        [](shell::AppHandle&, const WriteArgs& args) -> Result<JsonValue> {
            if (auto made = create_parent(args.path); !made)
                return fail(fmt::format("Failed to create directory: {}", made.error().text));
            ORVIA_TRY(write_whole(args.path, O_APPEND | O_CREAT, args.content, "Failed to open file {}: {}",
                                  "Failed to append to file {}: {}"));
            return JsonValue(nullptr);
        },
        [](const WriteArgs& args, const std::string&) {
            return fmt::format("Failed to append to file {}: {}", args.path, text::BACKGROUND_TASK_FAILED);
        }));
    return commands;
}

}  // namespace orvia::misc
