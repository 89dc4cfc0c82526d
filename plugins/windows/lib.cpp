/*
 * Assembles the plugin from its setup step and command table; init without arguments chooses
 * ShellExtras.
 */
#include "plugins/windows/lib.hpp"

#include "plugins/windows/commands.hpp"
#include "plugins/windows/events.hpp"
#include "plugins/windows/ext.hpp"
#include "plugins/windows/extras.hpp"
#include "plugins/windows/state.hpp"

namespace orvia::windows {

std::unique_ptr<shell::Plugin> init() { return init(std::make_shared<ShellExtras>()); }

std::unique_ptr<shell::Plugin> init(std::shared_ptr<WindowExtras> chosen) {
    return shell::PluginBuilder(std::string(PLUGIN_NAME))
        .setup([chosen = std::move(chosen)](shell::AppHandle& app) -> Result<void> {
            app.manage(std::make_shared<State>());
            manage_extras(app, chosen);
            // Called for its side effect: it creates the slot during setup, so that later layout
            // jobs find it already managed.
            static_cast<void>(observer_slot(app));
            return {};
        })
        .commands(command_table())
        .build();
}

}  // namespace orvia::windows
