/*
 * Registers one command and hands the same command set to the plugin builder and to callers of
 * command_set.
 */
#include "plugins/helloworld/lib.hpp"

#include "platform/shell/app.hpp"

namespace orvia::helloworld {

const shell::CommandSet& command_set() {
    // Built once, on the first call; initialisation of a local static is thread-safe.
    static const shell::CommandSet set = [] {
        shell::CommandSet commands("helloworld");
        commands.add(shell::inline_command<shell::NoArgs>(
            "ping", "Answers \"pong\".",
            [](shell::AppHandle&, const shell::NoArgs&) -> Result<std::string> { return std::string("pong"); }));
        return commands;
    }();
    return set;
}

std::unique_ptr<shell::Plugin> init() { return shell::PluginBuilder("helloworld").commands(command_set().table()).build(); }

}  // namespace orvia::helloworld
