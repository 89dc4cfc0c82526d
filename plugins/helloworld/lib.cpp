#include "plugins/helloworld/lib.hpp"

#include "platform/shell/app.hpp"

namespace orvia::helloworld {

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder("helloworld")
        .commands({shell::sync_command("ping",
                                       [](shell::AppHandle&, const shell::CommandCall&) -> Result<shell::JsonValue> {
                                           return shell::JsonValue("pong");
                                       })})
        .build();
}

}  // namespace orvia::helloworld
