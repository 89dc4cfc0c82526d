#pragma once
// The "misc" plugin (desktop services): its constructor and its two pieces of managed state.
// Its commands, their catalogue and its event are declared once in commands.hpp.

#include "platform/shell/app.hpp"
#include "plugins/misc/power_sleep.hpp"
#include "plugins/misc/watcher.hpp"

#include <memory>

namespace orvia::misc {

inline constexpr const char* PLUGIN_NAME = "misc";
inline constexpr const char* WATCHED_PATH_CHANGED = "watched-path-changed";
// As it is emitted and listened to: "plugin:misc:watched-path-changed".
inline const std::string WATCHED_PATH_CHANGED_EVENT = shell::plugin_event_name(PLUGIN_NAME, WATCHED_PATH_CHANGED);

std::unique_ptr<shell::Plugin> init();

}  // namespace orvia::misc
