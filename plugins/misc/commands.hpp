#pragma once
// The "misc" command set: the 33 commands in table order, each declared once
// (platform/shell/command_set.hpp) with its argument record, documentation and body; the bodies
// live in the area files. The same declarations give the invoke table and the catalogue the
// interface's bindings are generated from.

#include "platform/shell/command_set.hpp"
#include "plugins/misc/watcher.hpp"

namespace orvia::misc {

// The commands, the named types AppInfo, DownloadProgress, WatchedPathChanged, GaTrackEventRequest
// and GaParamValue, and the event "plugin:misc:watched-path-changed".
const shell::CommandSet& command_set();

inline const shell::PluginCatalogue& catalogue() { return command_set().catalogue(); }

// The key the watches' batches are emitted through ("plugin:misc:watched-path-changed").
struct MiscEvents {
    shell::EventKey<WatchedPathChanged> watched_path_changed;
};
const MiscEvents& events();

}  // namespace orvia::misc
