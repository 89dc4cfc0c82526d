#pragma once
// The "updater" plugin. Its settings (endpoints, public key) come from the application
// configuration's plugins.updater section and are checked at setup. Until a package format is
// chosen for this platform, check answers that no update exists (null); download, install and
// download_and_install answer that no update is available. Nothing is downloaded or run.

#include <memory>
#include <string>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/shell/command_set.hpp"
#include "platform/shell/plugin.hpp"

namespace orvia::shell::updater {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

// What check answers when an update is offered (never yet: it answers null).
struct AvailableUpdate {
    std::string version;
};
ORVIA_JSON_RECORD(AvailableUpdate, version)

std::unique_ptr<Plugin> init();
// Its commands, typed for the interface's bindings.
const CommandSet& command_set();

// From plugins.updater of the configuration; endpoints must be https addresses.
Result<UpdaterSettings> read_settings(const JsonValue& config);

}  // namespace orvia::shell::updater
