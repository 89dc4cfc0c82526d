/*
 * Gathers a plugin's commands, events and named types into the table calls run from and the
 * catalogue that describes them. A command enters both in one step, so the two lists share their
 * order and length.
 */
#include "platform/shell/command_set.hpp"

#include "platform/base/fatal.hpp"
#include "platform/shell/events.hpp"

#include <algorithm>

namespace orvia::shell {

CommandSet::CommandSet(std::string plugin) { m_catalogue.plugin = std::move(plugin); }

CommandSet& CommandSet::add(Command command) {
    merge(std::move(command.types));
    m_catalogue.commands.push_back(std::move(command.signature));
    m_table.push_back(std::move(command.entry));
    return *this;
}

CommandSet& CommandSet::add(std::vector<Command> commands) {
    for (auto& command : commands) add(std::move(command));
    return *this;
}

CommandTable CommandSet::table() const { return m_table; }

std::vector<std::string> CommandSet::names() const {
    std::vector<std::string> names;
    for (const auto& entry : m_table) names.push_back(entry.name);
    return names;
}

std::string CommandSet::plugin_event_wire_name(std::string_view name) const {
    return plugin_event_name(m_catalogue.plugin, name);
}

// Wire names are compared, not declared names: in plugin misc, "changed" can stand both prefixed,
// as "plugin:misc:changed", and as it is.
void CommandSet::add_event(EventSignature signature) {
    for (const auto& known : m_catalogue.events)
        if (known.wire_name == signature.wire_name) fatal("event declared twice: " + signature.wire_name);
    m_catalogue.events.push_back(std::move(signature));
}

// The first type of a name stays; later ones are dropped, even within one batch.
void CommandSet::merge(std::vector<NamedType> types) {
    for (auto& type : types) {
        auto known = std::find_if(m_catalogue.types.begin(), m_catalogue.types.end(),
                                  [&](const NamedType& named) { return named.name == type.name; });
        if (known == m_catalogue.types.end()) m_catalogue.types.push_back(std::move(type));
    }
}

}  // namespace orvia::shell
