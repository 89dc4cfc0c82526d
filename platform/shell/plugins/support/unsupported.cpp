/*
 * Builds command entries whose handler fails with a fixed text naming the plugin and the command.
 */
#include "platform/shell/plugins/support/unsupported.hpp"

#include <fmt/format.h>

namespace orvia::shell::stock {

std::string unsupported_text(std::string_view plugin, std::string_view command) {
    return fmt::format("{}|{} is not supported on this platform", plugin, command);
}

CommandEntry unsupported_command(std::string plugin, std::string command) {
    // Must come first, as the next statement moves `command` away. The handler keeps its own copy
    // of the text.
    std::string text = unsupported_text(plugin, command);
    return sync_command(std::move(command), [text](AppHandle&, const CommandCall&) -> Result<JsonValue> {
        return fail(text);
    });
}

}  // namespace orvia::shell::stock
