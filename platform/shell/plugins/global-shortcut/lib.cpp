/*
 * Builds the plugin's command table from fixed answers; no state is held, so a call to unregister
 * changes nothing a later is_registered could see.
 */
#include "platform/shell/plugins/global-shortcut/lib.hpp"

#include "platform/shell/command_args.hpp"
#include "platform/shell/plugins/support/unsupported.hpp"

namespace orvia::shell::global_shortcut {

std::unique_ptr<Plugin> init() {
    auto nothing = [](AppHandle&, const CommandCall&) -> Result<JsonValue> { return JsonValue(nullptr); };
    CommandTable commands{
        stock::unsupported_command("global-shortcut", "register"),
        stock::unsupported_command("global-shortcut", "register_all"),
        sync_command("is_registered", [](AppHandle&, const CommandCall& call) -> Result<JsonValue> {
            // Read only for its error: a call without a usable "shortcut" fails instead of being
            // answered with false.
            ORVIA_TRY(shell::string_arg(call, "shortcut"));
            return JsonValue(false);
        }),
        sync_command("unregister", nothing),
        sync_command("unregister_all", nothing),
    };
    return PluginBuilder("global-shortcut").commands(std::move(commands)).build();
}

}  // namespace orvia::shell::global_shortcut
