#include "plugins/voice/lib.hpp"

#include "context/commands.hpp"
#include "platform/shell/app.hpp"
#include "plugins/voice/state.hpp"
#include "platform/shell/not_yet_available.hpp"

namespace orvia::voice {

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder(PLUGIN_NAME)
        .setup([](shell::AppHandle& app) -> Result<void> {
            // A VoiceState registered already stays.
            app.manage(std::make_shared<VoiceState>());
            return {};
        })
        .commands(shell::not_yet_available_table(context::commands::voice))
        .build();
}

}  // namespace orvia::voice
