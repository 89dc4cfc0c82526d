#include "plugins/misc/lib.hpp"

#include "context/commands.hpp"
#include "platform/shell/not_yet_available.hpp"

namespace orvia::misc {

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder(PLUGIN_NAME)
        .setup([](shell::AppHandle& app) -> Result<void> {
            app.manage(std::make_shared<WatchState>());
            app.manage(std::make_shared<PowerSleepState>());
            return {};
        })
        .commands(shell::not_yet_available_table(context::commands::misc))
        .build();
}

}  // namespace orvia::misc
