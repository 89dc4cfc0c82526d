#include "platform/shell/plugins/process/lib.hpp"

#include <sys/wait.h>

#include <atomic>

#include <fmt/format.h>

#include "platform/json/args.hpp"
#include "platform/shell/command_args.hpp"
#include "platform/shell/plugins/support/own_process.hpp"
#include "platform/shell/plugins/support/spawn.hpp"

namespace orvia::shell::process {
namespace {

void relaunch(const LogSink& log) {
    std::vector<std::string> argv = stock::own_arguments();
    if (argv.empty()) return;
    argv[0] = stock::launched_executable();
    // The new instance outlives this process; it is not waited for.
    if (auto started = stock::spawn_detached(argv); !started)
        log_line(log, LogLevel::error, "process", "Failed to restart: " + started.error().message);
}

// Only a restart asked for through restart() relaunches: an exit that merely carries the same
// code (from the interface's exit command, say) must not start the program again.
struct RestartState {
    std::atomic<bool> requested{false};
};

}  // namespace

void restart(const AppHandle& app) {
    if (auto state = app.try_state<RestartState>()) state->requested.store(true);
    app.exit(RESTART_EXIT_CODE);
}

std::unique_ptr<Plugin> init(LogSink log) {
    CommandTable commands{
        sync_command("exit",
                     [](AppHandle& app, const CommandCall& call) -> Result<JsonValue> {
                         const auto code = ORVIA_TRY(shell::optional_integer_arg(call, "code")).value_or(0);
                         if (code < std::numeric_limits<std::int32_t>::min() ||
                             code > std::numeric_limits<std::int32_t>::max())
                             return fail(json::invalid_args("code", "exit", fmt::format("{} is out of range", code)));
                         app.exit(static_cast<std::int32_t>(code));
                         return JsonValue(nullptr);
                     }),
        sync_command("restart",
                     [](AppHandle& app, const CommandCall&) -> Result<JsonValue> {
                         restart(app);
                         return JsonValue(nullptr);
                     }),
    };
    return PluginBuilder("process")
        .setup([](AppHandle& app) -> Result<void> {
            // Read now: by the time of a restart an update may have replaced the program.
            static_cast<void>(stock::launched_executable());
            app.manage(std::make_shared<RestartState>());
            return {};
        })
        .commands(std::move(commands))
        .on_run_event([log = std::move(log)](AppHandle& app, const RunEvent& event) {
            auto* exit = std::get_if<ExitEvent>(&event);
            if (!exit || exit->code != RESTART_EXIT_CODE) return;
            if (auto state = app.try_state<RestartState>(); state && state->requested.load()) relaunch(log);
        })
        .build();
}

}  // namespace orvia::shell::process
