/*
 * Turns the auth_server command list into a plugin whose handlers all come from
 * frame::not_yet_available_table.
 */
#include "src/auth_server_link.hpp"

#include "context/commands.hpp"
#include "platform/shell/app.hpp"
#include "src/frame_commands.hpp"

namespace orvia::auth_server_link {

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder("auth-server")
        .commands(frame::not_yet_available_table(context::commands::auth_server))
        .build();
}

}  // namespace orvia::auth_server_link
