#pragma once
// How a plugin declares its commands: once each, with its argument record, its result type, its
// documentation and how it runs. The one declaration gives the invoke table (arguments read by
// the shared reader before the body runs, the result written by the shared writer) and the
// typed catalogue the interface's bindings are generated from.
//
//   struct PathArgs { std::string path; };
//   ORVIA_JSON_RECORD(PathArgs, path)
//
//   shell::CommandSet commands("misc");
//   commands.add(shell::blocking_task<PathArgs>("read_text_file", "Reads a text file.",
//       [](shell::AppHandle&, const PathArgs& args) -> Result<std::string> { ... },
//       [](const PathArgs&, const std::string& what) { return "Read task failed: " + what; }));
//   const auto changed = commands.event<WatchedPathChanged>("watched-path-changed");
//   PluginBuilder("misc").commands(commands)...
//   app.emit(changed, WatchedPathChanged{...});   // "plugin:misc:watched-path-changed"
//
// Bodies return Result<R>; R is what the catalogue names as the result (void answers null).
// A body may take the call too (its last parameter), for the caller or a channel it passed.

#include "platform/json/write.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/catalogue.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/events.hpp"
#include "platform/shell/runtime.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvia::shell {

// Arguments of a command that takes none.
struct NoArgs {};
inline auto orvia_json_fields(std::type_identity<NoArgs>) { return json::record<NoArgs>("NoArgs"); }

// One declared command: its table entry and its catalogue entry, with the named types they use.
struct Command {
    CommandEntry entry;
    CommandSignature signature;
    std::vector<NamedType> types;
};

namespace detail {

template <class T>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
    using type = T;
};
template <class T>
struct ResultValue<asio::awaitable<Result<T>>> {
    using type = T;
};

template <class R>
Result<JsonValue> written(Result<R> result) {
    if (!result) return fail(std::move(result).error());
    if constexpr (std::is_void_v<R>) {
        return JsonValue(nullptr);
    } else {
        return json::write_value(*result);
    }
}

// Calls a body with or without the trailing call argument.
template <class Body, class Head, class Args>
decltype(auto) call_body(Body& body, Head&& head, Args&& args, const CommandCall& call) {
    if constexpr (std::is_invocable_v<Body&, Head, Args, const CommandCall&>) {
        return body(std::forward<Head>(head), std::forward<Args>(args), call);
    } else {
        return body(std::forward<Head>(head), std::forward<Args>(args));
    }
}

template <class Body, class Head, class Args>
using body_result_t = std::conditional_t<std::is_invocable_v<Body&, Head, Args, const CommandCall&>,
                                         std::invoke_result<Body&, Head, Args, const CommandCall&>,
                                         std::invoke_result<Body&, Head, Args>>;

template <class Args, class R>
CommandSignature signature_of(std::string name, bool asynchronous, std::string documentation, TypeCollector& types) {
    CommandSignature signature;
    signature.name = std::move(name);
    signature.asynchronous = asynchronous;
    signature.arguments = fields_of<Args>(types);
    signature.result = describe_type<R>(types);
    signature.documentation = std::move(documentation);
    return signature;
}

template <class Args, class R>
Command declared(CommandEntry entry, bool asynchronous, std::string documentation) {
    TypeCollector types;
    auto signature = signature_of<Args, R>(entry.name, asynchronous, std::move(documentation), types);
    return {std::move(entry), std::move(signature), types.take()};
}

}  // namespace detail

// A task on the runtime's workers: body(AppHandle, Args[, const CommandCall&]) returns
// asio::awaitable<Result<R>>. For short direct queries and bodies that hand their blocking
// parts to the pool themselves.
template <class Args, class Body>
Command task(std::string name, std::string documentation, Body body) {
    using Awaited = typename detail::body_result_t<Body, AppHandle, Args>::type;
    using R = typename detail::ResultValue<Awaited>::type;
    auto entry = async_command(name, [body = std::move(body)](AppHandle app, CommandCall call) -> asio::awaitable<Result<JsonValue>> {
        auto args = json::read_args<Args>(call.args, call.name);
        if (!args) co_return fail(std::move(args).error());
        Body run = body;
        auto pending = detail::call_body(run, std::move(app), std::move(args).value(), call);
        co_return detail::written<R>(co_await std::move(pending));
    });
    return detail::declared<Args, R>(std::move(entry), true, std::move(documentation));
}

// Runs `job` on the blocking pool. An exception escaping the job is answered, not fatal:
// `job_failed` turns its description into the command's error text.
template <class T>
asio::awaitable<Result<T>> run_blocking(std::function<Result<T>()> job,
                                        std::function<std::string(const std::string&)> job_failed) {
    auto guarded = [job = std::move(job), job_failed = std::move(job_failed)]() -> Result<T> {
        try {
            return job();
        } catch (const std::exception& error) {
            return fail(job_failed(error.what()));
        } catch (...) {
            return fail(job_failed("unknown failure"));
        }
    };
    // Named first: g++ 12 destroys a lambda built inside a co_await expression twice.
    auto pending = spawn_blocking(std::move(guarded));
    co_return co_await std::move(pending);
}

// A task whose whole body is one job on the blocking pool: body(AppHandle&, const Args&[, const
// CommandCall&]) returns Result<R>; `job_failed(args, what)` words a job that ended abnormally.
template <class Args, class Body>
Command blocking_task(std::string name, std::string documentation, Body body,
                      std::function<std::string(const Args&, const std::string&)> job_failed) {
    using R = typename detail::ResultValue<typename detail::body_result_t<Body, AppHandle&, const Args&>::type>::type;
    auto entry = async_command(name, [body = std::move(body), job_failed = std::move(job_failed)](
                                         AppHandle app, CommandCall call) -> asio::awaitable<Result<JsonValue>> {
        auto read = json::read_args<Args>(call.args, call.name);
        if (!read) co_return fail(std::move(read).error());
        Args args = std::move(read).value();
        std::function<std::string(const std::string&)> failed = [job_failed, args](const std::string& what) {
            return job_failed(args, what);
        };
        std::function<Result<R>()> job = [body, app, args = std::move(args), call]() mutable {
            return detail::call_body(body, app, std::as_const(args), call);
        };
        auto pending = run_blocking<R>(std::move(job), std::move(failed));
        co_return detail::written<R>(co_await std::move(pending));
    });
    return detail::declared<Args, R>(std::move(entry), true, std::move(documentation));
}

// A synchronous command: body(AppHandle&, const Args&[, const CommandCall&]) returns Result<R>
// and runs inline in the invoke handler, on the thread that delivered the call.
template <class Args, class Body>
Command inline_command(std::string name, std::string documentation, Body body) {
    using R = typename detail::ResultValue<typename detail::body_result_t<Body, AppHandle&, const Args&>::type>::type;
    auto entry = sync_command(name, [body = std::move(body)](AppHandle& app, const CommandCall& call) mutable -> Result<JsonValue> {
        auto args = json::read_args<Args>(call.args, call.name);
        if (!args) return fail(std::move(args).error());
        return detail::written<R>(detail::call_body(body, app, std::as_const(*args), call));
    });
    return detail::declared<Args, R>(std::move(entry), false, std::move(documentation));
}

// The description of a command whose body reads its own arguments: the shell's stock plugins,
// whose argument errors keep their own wording. `Args` and `R` must say what the body reads and
// answers; prefer task/blocking_task/inline_command, which cannot disagree.
template <class Args, class R>
Command described(CommandEntry entry, std::string documentation = {}) {
    const bool asynchronous = std::holds_alternative<AsyncCommandBody>(entry.body);
    return detail::declared<Args, R>(std::move(entry), asynchronous, std::move(documentation));
}

// A plugin's commands, events and extra named types, in declaration order.
class CommandSet {
public:
    explicit CommandSet(std::string plugin);

    CommandSet& add(Command command);
    CommandSet& add(std::vector<Command> commands);
    // Declares a typed event and gives the key it is emitted through: "plugin:<plugin>:<name>" on
    // the wire, or `name` as it stands when the plugin says so (the application's own events,
    // "recording://state-changed"). Each event is declared once.
    template <class Payload>
    EventKey<Payload> event(std::string name, std::string documentation = {}, bool prefixed = true) {
        TypeCollector types;
        EventSignature signature{name, prefixed ? plugin_event_wire_name(name) : name,
                                 describe_type<Payload>(types), std::move(documentation)};
        merge(types.take());
        EventKey<Payload> key(signature.wire_name);
        add_event(std::move(signature));
        return key;
    }
    // A named type the commands do not mention but the interface sees.
    template <class T>
    CommandSet& type() {
        TypeCollector types;
        describe_type<T>(types);
        merge(types.take());
        return *this;
    }

    const std::string& plugin() const { return m_catalogue.plugin; }
    CommandTable table() const;
    const PluginCatalogue& catalogue() const { return m_catalogue; }
    // The command names in declaration order.
    std::vector<std::string> names() const;

private:
    std::string plugin_event_wire_name(std::string_view name) const;
    void add_event(EventSignature signature);
    void merge(std::vector<NamedType> types);

    CommandTable m_table;
    PluginCatalogue m_catalogue;
};

// A plugin's command set and the keys of the events it declares, made once, on first use:
//   const auto& declared() {
//       return shell::declared_once<MiscEvents>(build_command_set, [](shell::CommandSet& set) {
//           return MiscEvents{set.event<WatchedPathChanged>(WATCHED_PATH_CHANGED)};
//       });
//   }
// Each call site's `declare` is a type of its own, so each plugin gets its own instance.
template <class Events>
struct DeclaredSet {
    CommandSet set;
    Events events;
};

template <class Events, class Build, class Declare>
const DeclaredSet<Events>& declared_once(Build build, Declare declare) {
    static const DeclaredSet<Events> once = [&] {
        CommandSet set = build();
        Events events = declare(set);
        return DeclaredSet<Events>{std::move(set), std::move(events)};
    }();
    return once;
}

}  // namespace orvia::shell
