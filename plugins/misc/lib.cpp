#include "plugins/misc/lib.hpp"

#include "context/commands.hpp"
#include "platform/shell/not_yet_available.hpp"
#include "plugins/misc/analytics.hpp"
#include "plugins/misc/download.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

namespace orvia::misc {

namespace {

// Each area of the plugin brings its commands; the names no area answers yet fail with a text
// that says so.
shell::CommandTable command_table() {
    shell::CommandTable table;
    auto add = [&table](shell::CommandTable area) { std::move(area.begin(), area.end(), std::back_inserter(table)); };
    add(download_commands());
    add(analytics_commands());

    std::vector<std::string_view> missing;
    for (auto name : context::commands::misc)
        if (std::none_of(table.begin(), table.end(), [name](const auto& entry) { return entry.name == name; }))
            missing.push_back(name);
    add(shell::not_yet_available_table(missing));
    return table;
}

}  // namespace

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder(PLUGIN_NAME)
        .setup([](shell::AppHandle& app) -> Result<void> {
            app.manage(std::make_shared<WatchState>());
            app.manage(std::make_shared<PowerSleepState>());
            return {};
        })
        .commands(command_table())
        .build();
}

}  // namespace orvia::misc
