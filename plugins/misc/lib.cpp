#include "plugins/misc/lib.hpp"

#include "plugins/misc/commands.hpp"

#include "platform/shell/plugin.hpp"

namespace orvia::misc {

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder(PLUGIN_NAME)
        .setup([](shell::AppHandle& app) -> Result<void> {
            // The event needs no registration of its own: emit() checks its name when it is sent.
            app.manage(std::make_shared<WatchState>());
            app.manage(std::make_shared<PowerSleepState>());
            return {};
        })
        .commands(command_set().table())
        .build();
}

}  // namespace orvia::misc
