#pragma once
// The command names of each own plugin, from context/commands/<plugin>.txt (checked against the
// plugin's permission manifest when the program is built). A plugin holds its command table to
// its list with one line:
//
//   static_assert(orvia::context::commands::same_names(k_command_names, orvia::context::commands::gateway));

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "context/command_names.hpp"

namespace orvia::context::commands {

// The same names, in any order, each once.
constexpr bool same_names(std::span<const std::string_view> table, std::span<const std::string_view> list) {
    if (table.size() != list.size()) return false;
    for (auto name : table)
        if (std::count(list.begin(), list.end(), name) != 1 || std::count(table.begin(), table.end(), name) != 1)
            return false;
    return true;
}

struct OwnPlugin {
    std::string_view name;
    std::span<const std::string_view> manifest;  // every command its manifest names
    std::span<const std::string_view> handled;   // the commands it answers
};

inline constexpr std::array<OwnPlugin, 7> k_own_plugins{{
    {"auth-server", auth_server_manifest, auth_server},
    {"gateway", gateway_manifest, gateway},
    {"helloworld", helloworld_manifest, helloworld},
    {"misc", misc_manifest, misc},
    {"trayv2", trayv2_manifest, trayv2},
    {"voice", voice_manifest, voice},
    {"windows", windows_manifest, windows},
}};

}  // namespace orvia::context::commands
