#pragma once
// The plugin "auth-server": its four commands, their catalogue for the interface's bindings,
// and the setup step that starts the callback server on a loopback port and publishes its
// address in ORVIAAPP_AUTH_BASE_URL.
//
//   builder.plugin(orvia::auth_server::init());
//   // interface: invoke("plugin:auth-server|start_auth_server") -> "http://127.0.0.1:{port}/auth/callback"

#include <memory>
#include <string_view>

#include "platform/shell/command_set.hpp"
#include "platform/shell/plugin.hpp"
#include "plugins/auth-server/server.hpp"

namespace orvia::auth_server {

inline constexpr std::string_view PLUGIN_NAME = "auth-server";

std::unique_ptr<shell::Plugin> init();

// The four commands in table order, each declared once with its documentation and result type;
// the interface's bindings come from its catalogue. None takes an argument.
const shell::CommandSet& command_set();
inline const shell::PluginCatalogue& catalogue() { return command_set().catalogue(); }

// The key a checked sign-in redirect is emitted through ("auth-server://callback").
struct AuthServerEvents {
    shell::EventKey<AuthCallbackPayload> callback;
};
const AuthServerEvents& events();

}  // namespace orvia::auth_server
