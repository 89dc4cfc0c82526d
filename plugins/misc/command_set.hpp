#pragma once
// How an area of the plugin declares a command: once, with its argument record, its result type
// and its documentation. The same declaration gives the shell its command-table entry (arguments
// read with the shared reader before the body runs) and the typed catalogue its signature, so a
// command's name and arguments are written in one place.
//
//   struct PathArgs { std::string path; };
//   ORVIA_JSON_RECORD(PathArgs, path)
//
//   Commands files_commands() {
//       return {blocking_task<PathArgs>("read_text_file", "string", "Reads a text file.",
//                                       [](const PathArgs& a) -> Result<JsonValue> { ... })};
//   }

#include "platform/json/args.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/runtime.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvia::misc {

using shell::JsonValue;
namespace asio = shell::asio;

struct ArgumentSignature {
    std::string name;  // declared snake_case name; the wire key is its camelCase form
    std::string type;
    bool optional = false;
    bool operator==(const ArgumentSignature&) const = default;
};

struct CommandSignature {
    std::string name;
    bool asynchronous = true;
    std::vector<ArgumentSignature> arguments;  // in declaration order
    std::string result;
    std::string documentation;  // empty: none
};

struct Command {
    shell::CommandEntry entry;
    CommandSignature signature;
};
using Commands = std::vector<Command>;

// Commands without arguments.
struct NoArgs {};
inline auto orvia_json_fields(std::type_identity<NoArgs>) { return json::record<NoArgs>("NoArgs"); }

// The catalogue's name of an argument type. Specialise for types of your own.
template <class T, class Enable = void>
struct ArgumentType;
template <>
struct ArgumentType<std::string> {
    static std::string name() { return "string"; }
};
template <>
struct ArgumentType<bool> {
    static std::string name() { return "bool"; }
};
template <>
struct ArgumentType<std::uint32_t> {
    static std::string name() { return "u32"; }
};
template <>
struct ArgumentType<std::uint64_t> {
    static std::string name() { return "u64"; }
};
template <>
struct ArgumentType<std::int32_t> {
    static std::string name() { return "i32"; }
};
template <class T>
struct ArgumentType<std::vector<T>> {
    static std::string name() { return ArgumentType<T>::name() + "[]"; }
};
template <class T>
struct ArgumentType<std::map<std::string, T>> {
    static std::string name() { return "object of string to " + ArgumentType<T>::name(); }
};
template <class T>
struct ArgumentType<T, std::enable_if_t<json::Described<T>>> {
    static std::string name() { return std::string(orvia_json_fields(std::type_identity<T>{}).name); }
};

template <class T>
struct is_optional_argument : std::false_type {};
template <class T>
struct is_optional_argument<std::optional<T>> : std::true_type {
    using inner = T;
};

template <class Args>
std::vector<ArgumentSignature> arguments_of() {
    std::vector<ArgumentSignature> arguments;
    std::apply(
        [&](const auto&... field) {
            [[maybe_unused]] auto one = [&](const auto& f) {
                using T = typename std::remove_cvref_t<decltype(f)>::value_type;
                if constexpr (is_optional_argument<T>::value) {
                    arguments.push_back({std::string(f.name), ArgumentType<typename is_optional_argument<T>::inner>::name(), true});
                } else {
                    arguments.push_back({std::string(f.name), ArgumentType<T>::name(), false});
                }
            };
            (one(field), ...);
        },
        orvia_json_fields(std::type_identity<Args>{}).fields);
    return arguments;
}

template <class Args>
CommandSignature signature_of(std::string name, bool asynchronous, std::string result, std::string documentation) {
    return {std::move(name), asynchronous, arguments_of<Args>(), std::move(result), std::move(documentation)};
}

// A task whose body runs on the runtime's worker (for short direct queries and for bodies that
// hand their blocking parts to the pool themselves).
template <class Args>
using TaskBody = std::function<asio::awaitable<Result<JsonValue>>(shell::AppHandle, Args)>;

template <class Args>
Command task(std::string name, std::string result, std::string documentation, TaskBody<Args> body) {
    auto entry = shell::async_command(
        name, [body = std::move(body)](shell::AppHandle app, shell::CommandCall call) -> asio::awaitable<Result<JsonValue>> {
            auto args = json::read_args<Args>(call.args, call.name);
            if (!args) co_return fail(std::move(args).error());
            auto pending = body(std::move(app), std::move(args).value());
            co_return co_await std::move(pending);
        });
    return {std::move(entry), signature_of<Args>(std::move(name), true, std::move(result), std::move(documentation))};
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
    auto pending = shell::spawn_blocking(std::move(guarded));
    co_return co_await std::move(pending);
}

// A task whose whole body is one job on the blocking pool.
template <class Args>
using BlockingBody = std::function<Result<JsonValue>(shell::AppHandle&, const Args&)>;

template <class Args>
Command blocking_task(std::string name, std::string result, std::string documentation, BlockingBody<Args> body,
                      std::function<std::string(const Args&, const std::string&)> job_failed) {
    TaskBody<Args> run = [body = std::move(body), job_failed = std::move(job_failed)](
                             shell::AppHandle app, Args args) -> asio::awaitable<Result<JsonValue>> {
        std::function<Result<JsonValue>()> job = [body, app, args]() mutable { return body(app, args); };
        std::function<std::string(const std::string&)> failed = [job_failed, args](const std::string& what) {
            return job_failed(args, what);
        };
        auto pending = run_blocking<JsonValue>(std::move(job), std::move(failed));
        co_return co_await std::move(pending);
    };
    return task<Args>(std::move(name), std::move(result), std::move(documentation), std::move(run));
}

// A synchronous command: its body runs inline in the invoke handler.
template <class Args>
Command inline_command(std::string name, std::string result, std::string documentation,
                       std::function<Result<JsonValue>(shell::AppHandle&, const Args&)> body) {
    auto entry = shell::sync_command(name, [body = std::move(body)](shell::AppHandle& app,
                                                                    const shell::CommandCall& call) -> Result<JsonValue> {
        auto args = json::read_args<Args>(call.args, call.name);
        if (!args) return fail(std::move(args).error());
        return body(app, *args);
    });
    return {std::move(entry), signature_of<Args>(std::move(name), false, std::move(result), std::move(documentation))};
}

}  // namespace orvia::misc
