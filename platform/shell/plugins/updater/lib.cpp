#include "platform/shell/plugins/updater/lib.hpp"

#include <fmt/format.h>

namespace orvia::shell::updater {
namespace {

constexpr const char* NO_UPDATE = "no update is available: updates are not supported on this platform yet";

}  // namespace

Result<UpdaterSettings> read_settings(const JsonValue& config) {
    UpdaterSettings settings;
    auto plugins = config.find("plugins");
    if (plugins == config.end() || !plugins->is_object()) return settings;
    auto section = plugins->find("updater");
    if (section == plugins->end() || section->is_null()) return settings;
    if (!section->is_object()) return fail("updater: the configuration must be an object");
    if (auto endpoints = section->find("endpoints"); endpoints != section->end()) {
        if (!endpoints->is_array()) return fail("updater: endpoints must be a list of addresses");
        for (const auto& endpoint : *endpoints) {
            if (!endpoint.is_string() || endpoint.get<std::string>().rfind("https://", 0) != 0)
                return fail(fmt::format("updater: endpoint {} is not an https address", endpoint.dump()));
            settings.endpoints.push_back(endpoint.get<std::string>());
        }
    }
    if (auto pubkey = section->find("pubkey"); pubkey != section->end()) {
        if (!pubkey->is_string()) return fail("updater: pubkey must be a text");
        settings.pubkey = pubkey->get<std::string>();
    }
    return settings;
}

const CommandSet& command_set() {
    static const CommandSet commands = [] {
        auto no_update = [](AppHandle&, const CommandCall&) -> Result<JsonValue> { return fail(NO_UPDATE); };
        CommandSet set("updater");
        set.add(described<NoArgs, std::optional<AvailableUpdate>>(
            sync_command("check", [](AppHandle&, const CommandCall&) -> Result<JsonValue> { return JsonValue(nullptr); }),
            "The available update; null: none."));
        set.add(described<NoArgs, void>(sync_command("download", no_update)));
        set.add(described<NoArgs, void>(sync_command("download_and_install", no_update)));
        set.add(described<NoArgs, void>(sync_command("install", no_update)));
        return set;
    }();
    return commands;
}

std::unique_ptr<Plugin> init() {
    return PluginBuilder("updater")
        .setup([](AppHandle& app) -> Result<void> {
            app.manage(std::make_shared<UpdaterSettings>(ORVIA_TRY(read_settings(app.config()))));
            return {};
        })
        .commands(command_set().table())
        .build();
}

}  // namespace orvia::shell::updater
