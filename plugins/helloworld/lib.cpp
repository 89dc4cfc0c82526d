#include "plugins/helloworld/lib.hpp"

#include "context/commands.hpp"
#include "platform/shell/app.hpp"

namespace orvia::helloworld {

namespace {

constexpr std::array<std::string_view, 1> k_command_names{"ping"};
static_assert(context::commands::same_names(k_command_names, context::commands::helloworld));

}  // namespace

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder("helloworld")
        .commands({shell::sync_command("ping",
                                       [](shell::AppHandle&, const shell::CommandCall&) -> Result<shell::JsonValue> {
                                           return shell::JsonValue("pong");
                                       })})
        .build();
}

}  // namespace orvia::helloworld
