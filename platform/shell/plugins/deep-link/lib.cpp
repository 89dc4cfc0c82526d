/*
 * Collects links to the application's schemes from three sources and sends them all through
 * deliver, which stores a batch as the current one and then emits it. Setup picks the links out of
 * the first launch's arguments but holds them until on_run_event sees ReadyEvent; links from
 * second launches and from the system are delivered as their events arrive. The scheme commands
 * work on a copy of the stored handler on the blocking pool, while get_current reads the shared
 * state under its mutex. Commands and event key are declared together, once.
 */
#include "platform/shell/plugins/deep-link/lib.hpp"

#include <fmt/format.h>
#include <mutex>

#include "platform/shell/command_set.hpp"
#include "platform/shell/plugins/deep-link/registration.hpp"
#include "platform/shell/command_args.hpp"
#include "platform/shell/plugins/support/desktop_entry.hpp"
#include "platform/shell/plugins/support/own_process.hpp"

namespace orvia::shell::deep_link {
namespace {

// Shared by the run events, the commands and the public functions. The mutex guards only current;
// schemes, handler and log are filled in before the state is handed to the app and are only read
// afterwards. When a home folder is unknown, handler keeps its empty paths, which later calls test
// for.
struct DeepLinkState {
    std::vector<std::string> schemes;
    SchemeHandler handler;
    std::vector<std::string> first_launch_urls;
    std::mutex mutex;
    // Has no value until the first batch. Since deliver drops empty batches, a stored list has at
    // least one URL.
    std::optional<std::vector<std::string>> current;
    bool register_with_desktop = false;
    LogSink log;
};

// On the blocking pool: xdg-mime is a program run per scheme.
void register_with_desktop(const AppHandle& app, const SchemeHandler& handler, const LogSink& log) {
    // The job holds its own copies of handler and log, as it may still run after the caller's
    // references are gone.
    app.runtime().submit_blocking([handler, log] {
        // A failure is only logged, so startup goes on without the registration. Outcomes other
        // than the two named below are not logged.
        auto done = ensure_registered(handler);
        if (!done) {
            log_line(log, LogLevel::warning, "deep_link", "Failed to register the URL scheme: " + done.error().message);
        } else if (*done == Registration::InstalledLauncher) {
            log_line(log, LogLevel::info, "deep_link",
                     "The installed launcher handles the URL scheme desktop_id=" + handler.installed_desktop_id);
        } else if (*done == Registration::Written) {
            log_line(log, LogLevel::info, "deep_link",
                     "Registered the URL scheme handler entry=" +
                         (handler.applications_folder / handler.desktop_id).string());
        }
    });
}

// Each level is checked for presence and type, so a missing or mistyped one leads to the default
// {"orvia"}. An array that is present wins even when nothing usable is in it: ["a", 5] gives
// {"a"}, and [] gives no schemes at all.
std::vector<std::string> configured_schemes(const AppHandle& app) {
    const JsonValue& config = app.config();
    auto plugins = config.find("plugins");
    if (plugins != config.end() && plugins->is_object()) {
        auto section = plugins->find("deep-link");
        if (section != plugins->end() && section->is_object()) {
            auto desktop = section->find("desktop");
            if (desktop != section->end() && desktop->is_object()) {
                auto schemes = desktop->find("schemes");
                if (schemes != desktop->end() && schemes->is_array()) {
                    std::vector<std::string> result;
                    for (const auto& scheme : *schemes)
                        if (scheme.is_string()) result.push_back(scheme.get<std::string>());
                    return result;
                }
            }
        }
    }
    return {"orvia"};
}

// Declared early because deliver needs the key, while its definition depends on the command set
// built further down.
const EventKey<std::vector<std::string>>& new_url_event();

void deliver(const AppHandle& app, DeepLinkState& state, std::vector<std::string> urls) {
    if (urls.empty()) return;
    {
        // The batch is stored before the event goes out, so a listener that asks for the current
        // links finds this batch. The lock is released before emitting, because a listener calling
        // current() on this thread would otherwise lock the same mutex twice.
        std::lock_guard lock(state.mutex);
        state.current = urls;
    }
    if (auto emitted = app.emit(new_url_event(), urls); !emitted)
        log_line(state.log, LogLevel::warning, "deep_link", "Failed to emit the deep link: " + emitted.error().message);
}

Result<void> setup(AppHandle& app, const Options& options) {
    auto state = std::make_shared<DeepLinkState>();
    state->log = options.log;
    state->schemes = configured_schemes(app);
    const auto args = options.first_launch_args ? *options.first_launch_args : stock::own_arguments();
    // argv[0] is the program, never a link.
    if (!args.empty())
        state->first_launch_urls = deep_link_urls({args.begin() + 1, args.end()}, state->schemes);
    auto data_home = app.path().data_home();
    auto config_home = app.path().config_home();
    // The values follow the field order of SchemeHandler. For the identifier "app.orvia" the entry
    // is "app.orvia-url-handler.desktop" and the other id is "app.orvia.desktop", so the two names
    // cannot collide.
    if (data_home && config_home)
        state->handler = {*data_home / "applications", app.context().identifier + "-url-handler.desktop",
                          app.context().product_name, stock::own_executable(), state->schemes,
                          app.context().identifier + ".desktop", *config_home};
    // Once the loop is ready, so that what the registration logs is written.
    state->register_with_desktop = options.register_with_desktop && data_home;
    app.manage(state);
    return {};
}

void on_run_event(AppHandle& app, const RunEvent& event) {
    auto state = app.try_state<DeepLinkState>();
    if (!state) return;
    if (std::holds_alternative<ReadyEvent>(event)) {
        if (state->register_with_desktop) register_with_desktop(app, state->handler, state->log);
        deliver(app, *state, std::move(state->first_launch_urls));
        // Leaves the list certainly empty after the move, so another ReadyEvent would not deliver
        // the first launch's links again.
        state->first_launch_urls.clear();
    } else if (auto* second = std::get_if<SecondLaunchEvent>(&event)) {
        // The first argument is the program here as well; the check also keeps begin() + 1 valid
        // for an empty list.
        if (!second->args.empty())
            deliver(app, *state, deep_link_urls({second->args.begin() + 1, second->args.end()}, state->schemes));
    } else if (auto* opened = std::get_if<OpenedEvent>(&event)) {
        // These are URLs without a program name in front, so the whole list is filtered.
        deliver(app, *state, deep_link_urls(opened->urls, state->schemes));
    }
}

// Narrows a copy of the stored handler to the one scheme named in the call, leaving the configured
// list in the state as it was. An empty applications folder means that setup could not find the
// home folders.
Result<SchemeHandler> handler_for(const AppHandle& app, const CommandCall& call) {
    const std::string protocol = ORVIA_TRY(shell::string_arg(call, "protocol"));
    auto state = app.try_state<DeepLinkState>();
    if (!state || state->handler.applications_folder.empty()) return fail("the home folder cannot be determined");
    SchemeHandler handler = state->handler;
    handler.schemes = {protocol};
    return handler;
}

}  // namespace

// Returns a copy made under the lock, so the caller can keep it while a new batch replaces the
// stored one. No value means either no batch yet or no plugin state.
std::optional<std::vector<std::string>> current(const AppHandle& app) {
    auto state = app.try_state<DeepLinkState>();
    if (!state) return std::nullopt;
    std::lock_guard lock(state->mutex);
    return state->current;
}

Result<std::filesystem::path> handler_entry_file(const AppHandle& app) {
    auto state = app.try_state<DeepLinkState>();
    if (!state || state->handler.applications_folder.empty()) return fail("the home folder cannot be determined");
    return state->handler.applications_folder / state->handler.desktop_id;
}

Result<std::filesystem::path> mimeapps_folder(const AppHandle& app) {
    auto state = app.try_state<DeepLinkState>();
    if (!state || state->handler.config_home.empty()) return fail("the home folder cannot be determined");
    return state->handler.config_home;
}

namespace {

// Describes the arguments for the typed bindings; the value itself is read from the call by
// handler_for.
struct ProtocolArgs {
    std::string protocol;
};
ORVIA_JSON_RECORD(ProtocolArgs, protocol)

// The scheme handler commands: each reads its "protocol" and works on the blocking pool.
template <class Job>
CommandEntry handler_command(std::string name, Job job) {
    // The app and the call are taken by value, so they live in the coroutine's frame across the
    // suspension. A bad argument or unknown folder is answered before any work is queued.
    return async_command(std::move(name), [job](AppHandle app, CommandCall call) -> asio::awaitable<Result<JsonValue>> {
        auto handler = handler_for(app, call);
        if (!handler) co_return fail(handler.error());
        // Named, not a temporary inside co_await: g++ 12 destroys those twice.
        auto pending = spawn_blocking([job, handler = *handler] { return job(handler); });
        co_return co_await std::move(pending);
    });
}

CommandSet build_command_set() {
    CommandSet commands{"deep-link"};
    commands.add(described<NoArgs, std::optional<std::vector<std::string>>>(
        sync_command("get_current",
                     [](AppHandle& app, const CommandCall&) -> Result<JsonValue> {
                         auto urls = current(app);
                         if (!urls) return JsonValue(nullptr);
                         return JsonValue(*urls);
                     }),
        "The latest batch of links; null before the first."));
    commands.add(described<ProtocolArgs, bool>(
        handler_command("is_registered",
                        [](const SchemeHandler& handler) -> Result<JsonValue> {
                            // front() is valid because handler_for always sets exactly one scheme.
                            return JsonValue(ORVIA_TRY(is_registered(handler, handler.schemes.front())));
                        }),
        "Whether this program handles the scheme."));
    commands.add(described<ProtocolArgs, void>(
        handler_command("register",
                        [](const SchemeHandler& handler) -> Result<JsonValue> {
                            ORVIA_TRY(register_schemes(handler));
                            return JsonValue(nullptr);
                        }),
        "Makes this program the scheme's handler."));
    commands.add(described<ProtocolArgs, void>(
        handler_command("unregister",
                        [](const SchemeHandler& handler) -> Result<JsonValue> {
                            ORVIA_TRY(unregister_schemes(handler));
                            return JsonValue(nullptr);
                        }),
        "Removes this program as the scheme's handler."));
    return commands;
}

// The event is added to the same set as the commands, so the key that deliver emits with and the
// event listed in the bindings have one source.
const DeclaredSet<EventKey<std::vector<std::string>>>& declared() {
    return declared_once<EventKey<std::vector<std::string>>>(build_command_set, [](CommandSet& set) {
        return set.event<std::vector<std::string>>(NEW_URL_EVENT, "A batch of the application's links.", false);
    });
}

const EventKey<std::vector<std::string>>& new_url_event() { return declared().events; }

}  // namespace

const CommandSet& command_set() { return declared().set; }

std::unique_ptr<Plugin> init(Options options) {
    return PluginBuilder("deep-link")
        .setup([options = std::move(options)](AppHandle& app) { return setup(app, options); })
        .commands(command_set().table())
        .on_run_event(on_run_event)
        .build();
}

}  // namespace orvia::shell::deep_link
