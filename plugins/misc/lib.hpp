#pragma once
// The "misc" plugin (desktop services): its constructor, its command set (each area of the
// plugin brings its own commands), the typed catalogue of commands and events for the
// interface's bindings, and its two pieces of managed state.

#include "platform/shell/app.hpp"
#include "plugins/misc/command_set.hpp"
#include "plugins/misc/power_sleep.hpp"
#include "plugins/misc/watcher.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvia::misc {

inline constexpr const char* PLUGIN_NAME = "misc";
inline constexpr const char* WATCHED_PATH_CHANGED = "watched-path-changed";
// As it is emitted and listened to: "plugin:misc:watched-path-changed".
inline const std::string WATCHED_PATH_CHANGED_EVENT = shell::plugin_event_name(PLUGIN_NAME, WATCHED_PATH_CHANGED);

struct EventSignature {
    std::string name;       // as declared
    std::string wire_name;  // as the interface listens to it
    std::vector<ArgumentSignature> fields;
};

// In command-table order; built from the same declarations as the command table, never written
// out at run time.
std::vector<CommandSignature> command_catalogue();
std::vector<EventSignature> event_catalogue();

std::unique_ptr<shell::Plugin> init();

}  // namespace orvia::misc
