#pragma once
// The "updater" plugin. Its settings (endpoints, public key) come from the application
// configuration's plugins.updater section and are checked at setup.
//   check                 asks the endpoints (platform/update/check.hpp); an update newer than the
//                         running version is kept under a resource id and described, else null.
//   download              fetches that update's package into $XDG_CACHE_HOME/<identifier>/updates/,
//                         reporting "Started", "Progress" and "Finished" on the page's channel,
//                         and keeps it only if its signature verifies against the public key.
//   install               installs the downloaded package (verified again first) over the
//                         running program's prefix; download_and_install does both.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/shell/command_set.hpp"
#include "platform/shell/plugin.hpp"
#include "platform/update/check.hpp"

namespace orvia::shell::updater {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct UpdaterOptions {
    update::Transport transport;
    // Installs a verified package; by default over the running program's prefix.
    std::function<Result<void>(const std::filesystem::path& package)> install;
};

// What check answers when an update is offered.
struct AvailableUpdate {
    std::uint64_t rid = 0;  // for download, install and download_and_install
    std::string current_version;
    std::string version;
    std::optional<std::string> date;  // "pub_date" of the answer
    std::string body;                 // its "notes"
    JsonValue raw_json;               // the whole answer
};
ORVIA_JSON_RECORD(AvailableUpdate, rid, current_version, version, date, body, raw_json)

struct DownloadArgs {
    std::uint64_t rid = 0;
    Channel<JsonValue> on_event;  // {"event": "Started" | "Progress" | "Finished", "data": ...}
};
ORVIA_JSON_RECORD(DownloadArgs, rid, on_event)

struct InstallArgs {
    std::uint64_t rid = 0;
};
ORVIA_JSON_RECORD(InstallArgs, rid)

std::unique_ptr<Plugin> init(UpdaterOptions options = {});
// Its commands, typed for the interface's bindings.
const CommandSet& command_set();

// From plugins.updater of the configuration; endpoints must be https addresses.
Result<UpdaterSettings> read_settings(const JsonValue& config);

}  // namespace orvia::shell::updater
