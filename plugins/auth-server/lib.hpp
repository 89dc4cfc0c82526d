#pragma once
// The plugin "auth-server": its four commands, their catalogue for the interface's bindings,
// and the setup step that starts the callback server on a loopback port and publishes its
// address in ORVIAAPP_AUTH_BASE_URL.
//
//   builder.plugin(orvia::auth_server::init());
//   // interface: invoke("plugin:auth-server|start_auth_server") -> "http://127.0.0.1:{port}/auth/callback"

#include <memory>
#include <span>
#include <string_view>

#include "platform/shell/plugin.hpp"

namespace orvia::auth_server {

inline constexpr std::string_view PLUGIN_NAME = "auth-server";

std::unique_ptr<shell::Plugin> init();

// One command as the interface's generated bindings declare it. None takes an argument.
struct CommandSignature {
    std::string_view name;
    bool asynchronous;
    std::string_view result_type;  // "string", "null" or "number"
    std::string_view documentation;
};

// In command-table order; built into the plugin, never written out at run time.
std::span<const CommandSignature> command_catalogue();

}  // namespace orvia::auth_server
