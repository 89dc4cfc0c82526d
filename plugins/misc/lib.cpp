#include "plugins/misc/lib.hpp"

#include "context/commands.hpp"
#include "platform/shell/events.hpp"
#include "plugins/misc/clipboard.hpp"
#include "plugins/misc/crypto.hpp"
#include "plugins/misc/info.hpp"
#include "platform/shell/not_yet_available.hpp"
#include "plugins/misc/copy_move.hpp"
#include "plugins/misc/files.hpp"
#include "plugins/misc/open_reveal.hpp"
#include "plugins/misc/writes.hpp"
#include "plugins/misc/zip_commands.hpp"
#include "plugins/misc/analytics.hpp"
#include "plugins/misc/download.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace orvia::misc {

namespace {

struct CommandSet {
    shell::CommandTable table;
    std::vector<CommandSignature> catalogue;
};

// Each area of the plugin brings its commands; the names no area answers yet fail with a text
// that says so. An area gives Commands (entry and signature from one declaration) or a plain
// shell::CommandTable, whose signatures then carry only the name and how the command runs.
CommandSet command_set() {
    CommandSet set;
    auto add = [&set](auto area) {
        for (auto& item : area) {
            if constexpr (std::is_same_v<std::decay_t<decltype(item)>, Command>) {
                set.catalogue.push_back(std::move(item.signature));
                set.table.push_back(std::move(item.entry));
            } else {
                set.catalogue.push_back(
                    {item.name, std::holds_alternative<shell::AsyncCommandBody>(item.body), {}, "", ""});
                set.table.push_back(std::move(item));
            }
        }
    };
    add(files_commands());
    add(writes_commands());
    add(copy_move_commands());
    add(open_reveal_commands());
    add(zip_commands());

    add(info_commands());
    add(crypto_commands());
    add(power_sleep_commands());
    add(clipboard_commands());
    add(watcher_commands());
    add(download_commands());
    add(analytics_commands());

    std::vector<std::string_view> missing;
    for (auto name : context::commands::misc)
        if (std::none_of(set.table.begin(), set.table.end(), [name](const auto& entry) { return entry.name == name; }))
            missing.push_back(name);
    add(shell::not_yet_available_table(missing));
    return set;
}

}  // namespace

std::vector<CommandSignature> command_catalogue() { return command_set().catalogue; }

std::vector<EventSignature> event_catalogue() {
    return {{WATCHED_PATH_CHANGED, WATCHED_PATH_CHANGED_EVENT,
             {{"watched_path", "string", false}, {"changed_paths", "string[]", false}}}};
}

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder(PLUGIN_NAME)
        .setup([](shell::AppHandle& app) -> Result<void> {
            // The event needs no registration of its own: emit() checks its name when it is sent.
            app.manage(std::make_shared<WatchState>());
            app.manage(std::make_shared<PowerSleepState>());
            return {};
        })
        .commands(command_set().table)
        .build();
}

}  // namespace orvia::misc
