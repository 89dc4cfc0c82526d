/*
 * Builds a plugin whose six commands all come from unsupported_command; there is no setup step,
 * state or event, so the command table is the whole plugin.
 */
#include "platform/shell/plugins/clipboard-manager/lib.hpp"

#include "platform/shell/plugins/support/unsupported.hpp"

namespace orvia::shell::clipboard_manager {

std::unique_ptr<Plugin> init() {
    CommandTable commands;
    for (const char* name : {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"})
        commands.push_back(stock::unsupported_command("clipboard-manager", name));
    return PluginBuilder("clipboard-manager").commands(std::move(commands)).build();
}

}  // namespace orvia::shell::clipboard_manager
