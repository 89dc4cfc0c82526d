/*
 * Connects the launch agent functions to a running application. Setup stores the extra launch
 * arguments as managed state. Each later call, whether from C++ or from an interface command,
 * builds a fresh LaunchAgent from that state, the config home and the application's context, then
 * passes it to the function of the same name that takes an agent. Whether autostart is on is not
 * kept here, so an answer comes from the file. Calls made before setup has run fail.
 */
#include "platform/shell/plugins/autostart/lib.hpp"

#include "platform/shell/command_set.hpp"
#include "platform/shell/plugins/autostart/launch_agent.hpp"
#include "platform/shell/plugins/support/own_process.hpp"

namespace orvia::shell::autostart {
namespace {

struct AutostartState {
    std::vector<std::string> extra_args;
};

// The command is this program's own path followed by the extra arguments in their order: with
// {"--quiet"} it becomes {own path, "--quiet"}.
Result<LaunchAgent> agent_of(const AppHandle& app) {
    auto state = app.try_state<AutostartState>();
    if (!state) return fail("the autostart plugin is not registered");
    const auto config_home = ORVIA_TRY(app.path().config_home());
    std::vector<std::string> command{stock::own_executable()};
    command.insert(command.end(), state->extra_args.begin(), state->extra_args.end());
    return LaunchAgent{autostart_file(config_home, app.context().identifier),
                       app.context().product_name, std::move(command)};
}

template <class F>
CommandEntry agent_command(std::string name, F body) {
    // The body is captured by value because the command outlives this call.
    return sync_command(std::move(name), [body](AppHandle& app, const CommandCall&) -> Result<JsonValue> {
        return body(app);
    });
}

CommandSet build_commands() {
    CommandSet commands("autostart");
    commands.add(described<NoArgs, void>(agent_command("enable", [](AppHandle& app) -> Result<JsonValue> {
        ORVIA_TRY(enable(app));
        return JsonValue(nullptr);
    }), "Starts the application at login."));
    commands.add(described<NoArgs, void>(agent_command("disable", [](AppHandle& app) -> Result<JsonValue> {
        ORVIA_TRY(disable(app));
        return JsonValue(nullptr);
    }), "Stops starting the application at login."));
    commands.add(described<NoArgs, bool>(agent_command("is_enabled", [](AppHandle& app) -> Result<JsonValue> {
        return JsonValue(ORVIA_TRY(is_enabled(app)));
    }), "Whether the application starts at login."));
    return commands;
}

}  // namespace

// The argument's type picks the overload that takes a LaunchAgent; passing the app on would call
// this function again.
Result<void> enable(const AppHandle& app) { return autostart::enable(ORVIA_TRY(agent_of(app))); }
Result<void> disable(const AppHandle& app) { return autostart::disable(ORVIA_TRY(agent_of(app))); }
Result<bool> is_enabled(const AppHandle& app) { return autostart::is_enabled(ORVIA_TRY(agent_of(app))); }
Result<std::filesystem::path> entry_file(const AppHandle& app) { return ORVIA_TRY(agent_of(app)).file; }

const CommandSet& command_set() {
    // Built on first use and then shared, so the plugin's table and the typed bindings come from
    // the same set.
    static const CommandSet commands = build_commands();
    return commands;
}

std::unique_ptr<Plugin> init(std::vector<std::string> extra_args) {
    return PluginBuilder("autostart")
        .setup([extra_args = std::move(extra_args)](AppHandle& app) -> Result<void> {
            app.manage(std::make_shared<AutostartState>(AutostartState{extra_args}));
            return {};
        })
        .commands(command_set().table())
        .build();
}

}  // namespace orvia::shell::autostart
