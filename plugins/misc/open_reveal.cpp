#include "plugins/misc/open_reveal.hpp"
#include "platform/fs/folders.hpp"

#include <fmt/format.h>

#include "platform/shell/plugins/opener/lib.hpp"
#include "platform/text/io_error.hpp"
#include "plugins/misc/file_system.hpp"

namespace orvia::misc::commands {

Result<void> open_path(shell::AppHandle& app, const OpenArgs& args) {
    if (args.create.value_or(false) && !status(args.path)) {
        if (auto made = files::create_folders(args.path); !made)
            return fail(fmt::format("Failed to create directory {}: {}", args.path, made.error().text));
    }
    // Only what exists is opened, so a URL is refused here.
    if (auto exists = status(args.path); !exists)
        return fail(fmt::format("Failed to open path {}: {}", args.path, exists.error().text));
    if (auto opened = shell::opener::open_path(app, args.path); !opened)
        return fail(fmt::format("Failed to open path {}: {}", args.path, opened.error().message));
    return {};
}

Result<void> reveal_in_dir(shell::AppHandle& app, const PathArgs& args) {
    if (has_nul(args.path)) return fail(fmt::format("Failed to reveal path {}: {}", args.path, text::NUL_IN_FILE_NAME));
    // The bus round trip may wait for its time-out: this runs on the blocking pool.
    if (auto revealed = shell::opener::reveal_item_in_dir(app, args.path); !revealed)
        return fail(fmt::format("Failed to reveal path {}: {}", args.path, revealed.error().message));
    return {};
}

}  // namespace orvia::misc::commands
