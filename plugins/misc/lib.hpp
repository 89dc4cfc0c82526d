#pragma once
// The "misc" plugin (desktop services): its constructor, its command set (bodies still to
// come), its typed event and its two pieces of managed state.

#include "platform/shell/app.hpp"
#include "plugins/misc/power_sleep.hpp"
#include "plugins/misc/watcher.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orvia::misc {

inline constexpr const char* PLUGIN_NAME = "misc";
inline constexpr const char* WATCHED_PATH_CHANGED = "watched-path-changed";  // "plugin:misc:watched-path-changed"

std::unique_ptr<shell::Plugin> init();

}  // namespace orvia::misc
