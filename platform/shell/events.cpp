/*
 * Checks event names against the rule for labels and builds the wire names of plugin events.
 */
#include "platform/shell/events.hpp"

#include "platform/shell/window.hpp"
#include "platform/shell/wire_names.hpp"

namespace orvia::shell {

Result<void> check_event_name(std::string_view name) {
    if (!is_valid_label(name))
        return fail("invalid event name `" + std::string(name) +
                    "`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
    return {};
}

// For "misc" and "watched-path-changed" this gives "plugin:misc:watched-path-changed".
std::string plugin_event_name(std::string_view plugin, std::string_view event) {
    std::string name(PLUGIN_PREFIX);
    name.append(plugin).append(":").append(event);
    return name;
}

}  // namespace orvia::shell
