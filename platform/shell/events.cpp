#include "platform/shell/events.hpp"

#include "platform/shell/window.hpp"
#include "platform/shell/wire_names.hpp"

#include <mutex>
#include <set>

namespace orvia::shell {

Result<void> check_event_name(std::string_view name) {
    if (!is_valid_label(name))
        return fail("invalid event name `" + std::string(name) +
                    "`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
    return {};
}

namespace {

struct DeclaredEvents {
    std::mutex mutex;
    std::set<std::string, std::less<>> names;
};

DeclaredEvents& declared_events() {
    static DeclaredEvents declared;
    return declared;
}

}  // namespace

void declare_event_name(std::string name) {
    auto& declared = declared_events();
    std::lock_guard lock(declared.mutex);
    declared.names.insert(std::move(name));
}

bool is_declared_event(std::string_view wire_name) {
    auto& declared = declared_events();
    std::lock_guard lock(declared.mutex);
    return declared.names.find(wire_name) != declared.names.end();
}

std::string plugin_event_name(std::string_view plugin, std::string_view event) {
    std::string name(PLUGIN_PREFIX);
    name.append(plugin).append(":").append(event);
    return name;
}

}  // namespace orvia::shell
