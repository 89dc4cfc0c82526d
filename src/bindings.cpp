#include "src/bindings.hpp"

#include "src/lib.hpp"

#include "plugins/gateway/commands.hpp"

#include <algorithm>

namespace orvia::app {

std::vector<shell::PluginCatalogue> interface_catalogues() {
    return {
        gateway::catalogue(),
    };
}

std::vector<std::string> untyped_plugin_names() {
    const auto typed = interface_catalogues();
    std::vector<std::string> names{"event"};
    for (const auto& entry : orvia_lib::plugin_table()) {
        const bool has_catalogue = std::any_of(typed.begin(), typed.end(),
                                               [&](const shell::PluginCatalogue& c) { return c.plugin == entry.name; });
        if (!has_catalogue) names.emplace_back(entry.name);
    }
    return names;
}

}  // namespace orvia::app
