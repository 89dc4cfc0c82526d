#include "plugins/misc/open_reveal.hpp"

#include <fmt/format.h>

#include "platform/shell/plugins/opener/lib.hpp"
#include "platform/text/io_error.hpp"
#include "plugins/misc/file_system.hpp"

namespace orvia::misc {
namespace {

struct OpenArgs {
    std::string path;
    std::optional<bool> create;
};
ORVIA_JSON_RECORD(OpenArgs, path, create)

struct PathArgs {
    std::string path;
};
ORVIA_JSON_RECORD(PathArgs, path)

}  // namespace

Commands open_reveal_commands() {
    Commands commands;
    commands.push_back(blocking_task<OpenArgs>(
        "open_path", "null",
        "Opens a file or URL with the system's default program; when `create` is true and the path does not "
        "exist, the folder is created first.",
        [](shell::AppHandle& app, const OpenArgs& args) -> Result<JsonValue> {
            if (args.create.value_or(false) && !status(args.path)) {
                if (auto made = create_folders(args.path); !made)
                    return fail(fmt::format("Failed to create directory {}: {}", args.path, made.error().text));
            }
            // Only what exists is opened, so a URL is refused here.
            if (auto exists = status(args.path); !exists)
                return fail(fmt::format("Failed to open path {}: {}", args.path, exists.error().text));
            if (auto opened = shell::opener::open_path(app, args.path); !opened)
                return fail(fmt::format("Failed to open path {}: {}", args.path, opened.error().message));
            return JsonValue(nullptr);
        },
        [](const OpenArgs& args, const std::string&) {
            return fmt::format("Failed to open path {}: {}", args.path, text::BACKGROUND_TASK_FAILED);
        }));

    commands.push_back(blocking_task<PathArgs>(
        "reveal_in_dir", "null", "Shows the file in the system file manager.",
        [](shell::AppHandle& app, const PathArgs& args) -> Result<JsonValue> {
            if (has_nul(args.path))
                return fail(fmt::format("Failed to reveal path {}: {}", args.path, text::NUL_IN_FILE_NAME));
            // The bus round trip may wait for its time-out: this runs on the blocking pool.
            if (auto revealed = shell::opener::reveal_item_in_dir(app, args.path); !revealed)
                return fail(fmt::format("Failed to reveal path {}: {}", args.path, revealed.error().message));
            return JsonValue(nullptr);
        },
        [](const PathArgs& args, const std::string&) {
            return fmt::format("Failed to reveal path {}: {}", args.path, text::BACKGROUND_TASK_FAILED);
        }));
    return commands;
}

}  // namespace orvia::misc
