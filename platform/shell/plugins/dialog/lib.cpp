/*
 * Builds the dialog plugin from a table of three commands, each made by stock::unsupported_command
 * under the plugin's and its own name.
 */
#include "platform/shell/plugins/dialog/lib.hpp"

#include "platform/shell/plugins/support/unsupported.hpp"

namespace orvia::shell::dialog {

std::unique_ptr<Plugin> init() {
    CommandTable commands;
    for (const char* name : {"message", "open", "save"}) commands.push_back(stock::unsupported_command("dialog", name));
    return PluginBuilder("dialog").commands(std::move(commands)).build();
}

}  // namespace orvia::shell::dialog
