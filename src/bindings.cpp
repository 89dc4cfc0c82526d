/*
 * Gathers the two inputs of the bindings generator: full catalogues, and bare names for registered
 * plugins without one. The second list is computed from the first, so adding a catalogue also
 * takes its plugin off the untyped list. No names are kept by hand for that.
 */
#include "src/bindings.hpp"

#include "src/commands.hpp"
#include "src/lib.hpp"

#include "platform/shell/bindings.hpp"
#include "platform/shell/plugins/autostart/lib.hpp"
#include "platform/shell/plugins/deep-link/lib.hpp"
#include "platform/shell/plugins/updater/lib.hpp"
#include "plugins/auth-server/lib.hpp"
#include "plugins/gateway/commands.hpp"
#include "plugins/helloworld/lib.hpp"
#include "plugins/misc/commands.hpp"
#include "plugins/trayv2/lib.hpp"
#include "plugins/voice/lib.hpp"
#include "plugins/windows/commands.hpp"

#include <algorithm>

namespace orvia_lib {

std::vector<shell::PluginCatalogue> interface_catalogues() {
    return {
        catalogue(),
        trayv2::catalogue(),
        helloworld::catalogue(),
        gateway::catalogue(),
        windows::catalogue(),
        misc::catalogue(),
        voice::catalogue(),
        auth_server::catalogue(),
        // The shell's command sets that the interface calls.
        shell::event_catalogue(),
        shell::autostart::command_set().catalogue(),
        shell::updater::command_set().catalogue(),
        shell::deep_link::command_set().catalogue(),
    };
}

std::vector<std::string> untyped_plugin_names() {
    const auto typed = interface_catalogues();
    std::vector<std::string> names;
    for (const auto& entry : orvia_lib::plugin_table()) {
        // The comparison is exact, so a catalogue must carry the same name as its table entry or
        // the plugin is listed as untyped too. The application's own catalogue has an empty plugin
        // name and matches no named entry.
        const bool has_catalogue = std::any_of(typed.begin(), typed.end(),
                                               [&](const shell::PluginCatalogue& c) { return c.plugin == entry.name; });
        if (!has_catalogue) names.emplace_back(entry.name);
    }
    return names;
}

}  // namespace orvia_lib
