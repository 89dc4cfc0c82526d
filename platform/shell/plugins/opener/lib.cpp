/*
 * Registers three commands and keeps the state they share: the Opener that starts programs and the
 * Options whose scopes open_url and open_path check. init() builds the plugin; its setup step puts
 * both into one OpenerState managed by the app, and the commands and native functions fetch it
 * through opener_state(). The two open commands read their arguments, refuse a chosen application,
 * check the scope and only then start a program. Revealing waits on the session bus, so its
 * command hands that work to spawn_blocking.
 */
#include "platform/shell/plugins/opener/lib.hpp"

#include <fmt/format.h>

#include "platform/json/args.hpp"
#include "platform/shell/command_args.hpp"

namespace orvia::shell::opener {
namespace {

struct OpenerState {
    Opener opener;
    Options options;
};

// The pointer is borrowed: the app holds the state that setup passed to manage(). Without that
// state the caller gets the error below, not a null pointer.
Result<OpenerState*> opener_state(const AppHandle& app) {
    auto state = app.try_state<OpenerState>();
    if (!state) return fail("the opener plugin is not registered");
    return state.get();
}

Result<void> refuse_with(const CommandCall& call) {
    auto with = ORVIA_TRY(shell::optional_string_arg(call, "with"));
    if (with) return fail(fmt::format("opening with a chosen application is not supported on this platform: {}", *with));
    return {};
}

// A "paths" entry wins over "path": {paths: ["/a"], path: "/b"} gives just "/a". Anything but a
// list there is an error, null included, with no falling back to "path". An empty list passes here
// and is refused later by reveal_items().
Result<std::vector<std::string>> reveal_paths(const CommandCall& call) {
    if (auto paths = call.args.find("paths"); paths != call.args.end()) {
        if (!paths->is_array()) return fail(json::invalid_args("paths", "reveal_item_in_dir", "expected a list"));
        std::vector<std::string> result;
        for (const auto& path : *paths) {
            if (!path.is_string())
                return fail(json::invalid_args("paths", "reveal_item_in_dir", "expected strings"));
            result.push_back(path.get<std::string>());
        }
        return result;
    }
    return std::vector<std::string>{ORVIA_TRY(shell::string_arg(call, "path"))};
}

CommandTable command_table() {
    return {
        sync_command("open_url",
                     [](AppHandle& app, const CommandCall& call) -> Result<JsonValue> {
                         OpenerState* state = ORVIA_TRY(opener_state(app));
                         const std::string url = ORVIA_TRY(shell::string_arg(call, "url"));
                         ORVIA_TRY(refuse_with(call));
                         if (!state->options.url_scope.admits(url))
                             return fail(fmt::format("Not allowed to open url {}", url));
                         ORVIA_TRY(state->opener.open(url));
                         return JsonValue(nullptr);
                     }),
        sync_command("open_path",
                     [](AppHandle& app, const CommandCall& call) -> Result<JsonValue> {
                         OpenerState* state = ORVIA_TRY(opener_state(app));
                         const std::string path = ORVIA_TRY(shell::string_arg(call, "path"));
                         ORVIA_TRY(refuse_with(call));
                         if (!state->options.path_scope.admits(path))
                             return fail(fmt::format("Not allowed to open path {}", path));
                         ORVIA_TRY(state->opener.open(path));
                         return JsonValue(nullptr);
                     }),
        async_command("reveal_item_in_dir",
                      [](AppHandle app, CommandCall call) -> asio::awaitable<Result<JsonValue>> {
                          // app and call are taken by value, so they live in the coroutine frame
                          // across the co_await. Errors leave by co_return, since a coroutine
                          // cannot use a plain return.
                          auto state = opener_state(app);
                          if (!state) co_return fail(state.error());
                          auto paths = reveal_paths(call);
                          if (!paths) co_return fail(paths.error());
                          // The bus round trip may take up to its time-out: off the workers.
                          // Named, not a temporary inside co_await: g++ 12 destroys those twice.
                          auto request = spawn_blocking(
                              [opener = &(*state)->opener, paths = *paths] { return opener->reveal_items(paths); });
                          auto revealed = co_await std::move(request);
                          if (!revealed) co_return fail(revealed.error());
                          co_return JsonValue(nullptr);
                      }),
    };
}

}  // namespace

std::unique_ptr<Plugin> init(Options options) {
    return PluginBuilder("opener")
        .setup([options = std::move(options)](AppHandle& app) -> Result<void> {
            OpenerSettings settings = options.settings;
            // The default sink is set only when the caller gave none. It captures a copy of the
            // log, because it is called long after setup has returned.
            if (!settings.warn)
                settings.warn = [log = options.log](const std::string& line) {
                    log_line(log, LogLevel::warning, "opener", "Reveal in the file manager: " + line);
                };
            // Only the opener's copy of the settings gets the default sink; the options stored
            // beside it stay as the caller passed them.
            app.manage(std::make_shared<OpenerState>(
                OpenerState{Opener(app.runtime().executor(), std::move(settings)), options}));
            return {};
        })
        .commands(command_table())
        .build();
}

Result<void> open_path(const AppHandle& app, std::string_view path) {
    return ORVIA_TRY(opener_state(app))->opener.open(path);
}

// Blocks the calling thread until the file manager answers or the time-out passes, whereas the
// command of the same name moves this work elsewhere.
Result<void> reveal_item_in_dir(const AppHandle& app, std::string_view path) {
    return ORVIA_TRY(opener_state(app))->opener.reveal(path);
}

}  // namespace orvia::shell::opener
