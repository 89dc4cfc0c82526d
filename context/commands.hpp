#pragma once
// The command names of each own plugin, from context/commands/<plugin>.txt, the one list of them:
// the generator checks each against the plugin's permission manifest when the program is built,
// and context/tests/plugin_commands_test.cpp holds every plugin's registered table to it.

#include <array>
#include <span>
#include <string_view>

#include "context/command_names.hpp"

namespace orvia::context::commands {

struct OwnPlugin {
    std::string_view name;
    std::span<const std::string_view> manifest;  // every command its manifest names
    std::span<const std::string_view> handled;   // the commands it answers
};

inline constexpr std::array<OwnPlugin, 7> OWN_PLUGINS{{
    {"auth-server", auth_server_manifest, auth_server},
    {"gateway", gateway_manifest, gateway},
    {"helloworld", helloworld_manifest, helloworld},
    {"misc", misc_manifest, misc},
    {"trayv2", trayv2_manifest, trayv2},
    {"voice", voice_manifest, voice},
    {"windows", windows_manifest, windows},
}};

}  // namespace orvia::context::commands
