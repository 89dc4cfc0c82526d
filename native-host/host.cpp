/*
 * Takes framed JSON requests one at a time, picks an action from the method name and writes a JSON
 * reply before taking the next request. Status and forwarded requests both begin with a new
 * read_descriptor call, and no runtime connection is kept between requests. Descriptor and bridge
 * failures travel as values and end up as error objects inside a reply, so they do not stop the
 * loop; only a framing or output error, or the end of the input, does. Log lines are written on
 * the side, and a failure to write one does not change the reply.
 */
#include "native-host/host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "native-host/framing.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/user_file.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/utf8.hpp"

namespace orvia::native_host {
namespace {

using json = nlohmann::json;

json error_object(std::string code, std::string message) {
    return json{{"code", std::move(code)}, {"message", std::move(message)}};
}

// The id is echoed with whatever JSON type it came in; a request without one is answered with a
// null id.
json success(const json& id, const std::string& method, json result) {
    return json{{"id", id}, {"type", "response"}, {"method", method}, {"result", std::move(result)}};
}

json failure(const json& id, const std::string& method, json error) {
    return json{{"id", id}, {"type", "error"}, {"method", method}, {"error", std::move(error)}};
}

json base_status() {
    return json{{"protocolVersion", PROTOCOL_VERSION},
                {"nativeHostVersion", NATIVE_HOST_VERSION},
                {"nativeHost", "connected"}};
}

// A POSIX path can hold arbitrary bytes, while nlohmann's dump throws by default on a string that
// is not valid UTF-8, so a path is converted before it enters a reply.
std::string path_text(const std::filesystem::path& path) { return text::to_utf8_lossy(path.native()); }

// A member of an object, or null.
const json& member(const json& value, const char* name) {
    // The null is static because a reference to it is returned. Lookups can therefore be chained:
    // with no "params", member(member(request, "params"), "message") looks inside the null and
    // yields the null again. A reference to a found member lives only as long as the object it
    // came from.
    static const json null_value;
    if (!value.is_object()) return null_value;
    const auto found = value.find(name);
    return found == value.end() ? null_value : *found;
}

// A value of the wrong type counts as a missing one: the number 5 gives the fallback, not "5".
std::string string_or(const json& value, const char* fallback) {
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// A runtime that cannot be reached still gives a normal result: the caller wraps it in a success
// reply, and the trouble shows only in the "runtime" and "error" fields.
json status(const BridgeTimeouts& timeouts) {
    auto located = read_descriptor();
    if (!located.ok()) return descriptor_error_to_status(located.error());
    const auto& descriptor = located->descriptor;

    json result = base_status();
    result["runtimePid"] = descriptor.pid;
    result["descriptorPath"] = path_text(located->path);
    result["updatedAt"] = descriptor.updated_at;
    auto version = probe_runtime(descriptor, timeouts);
    if (version.ok()) {
        result["runtime"] = "connected";
        // A runtime that answers without a version is still "connected"; the version recorded in
        // the descriptor fills the gap.
        result["runtimeVersion"] = version->value_or(descriptor.runtime_version);
    } else {
        result["runtime"] = "unreachable";
        result["runtimeVersion"] = descriptor.runtime_version;
        result["error"] = bridge_error_to_value(version.error());
    }
    return result;
}

json runtime_request(const json& id, const std::string& method, const json& request,
                     const BridgeTimeouts& timeouts) {
    // Both references point into the request or at the static null, so the request must outlive
    // this call. A missing message arrives as null and is refused later by
    // forward_runtime_request, which accepts objects only.
    const json& message = member(member(request, "params"), "message");
    const std::string detail = string_or(member(message, "type"), "unknown");
    bool logged = false;
    const auto log_request = [&] {
        // The exchange sets the flag on the first call, so the call made during the handshake and
        // the one after the forward produce one set of lines between them. A browser.native.poll
        // request writes no request line.
        if (std::exchange(logged, true) || detail == "browser.native.poll") return;
        log_native_event("runtime.request", detail);
        if (detail == "browser.native.complete") {
            const json& ok = member(member(message, "payload"), "ok");
            log_native_event("runtime.request.summary",
                             ok.is_boolean() ? (ok.get<bool>() ? "ok=true" : "ok=false") : "ok=unknown");
        }
    };

    auto located = read_descriptor();
    if (!located.ok()) {
        log_request();
        // The helper builds a whole status object; only its "error" member is wanted here, and
        // each of its branches sets one.
        return failure(id, method, descriptor_error_to_status(located.error())["error"]);
    }

    // The request's lines are written while the runtime answers the handshake, off the reply's
    // path; a request that fails before that gets them here.
    auto reply = forward_runtime_request(located->descriptor, message, timeouts, log_request);
    log_request();
    if (!reply.ok()) return failure(id, method, bridge_error_to_value(reply.error()));

    // Only a reply whose payload carries a command object is logged, so a poll that brings back no
    // command leaves no line at all.
    if (member(member(*reply, "payload"), "command").is_object()) {
        log_native_event("runtime.response", string_or(member(*reply, "type"), "unknown"));
    }
    return success(id, method, std::move(reply).value());
}

// How long the host polls its input after a reply before it sleeps: the next request of a burst
// is then read without a wake-up, and an idle host costs at most this much CPU per request.
constexpr std::chrono::microseconds INPUT_BUSY_POLL{100};

void write_stderr_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    const char* data = line.data();
    std::size_t size = line.size();
    // write may accept only part of the line, so the loop goes on from the first byte not yet
    // taken. A failed write drops the rest without a report.
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The reply that stands in for one too large to frame. The id and the method go too when they
// alone make it too large; with neither it always fits.
json too_large_reply(const json& reply, bool keep_id, bool keep_method) {
    return failure(keep_id ? member(reply, "id") : json(), keep_method ? string_or(member(reply, "method"), "") : "",
                   error_object("response_too_large", "Native response exceeds the maximum supported size."));
}

}  // namespace

// Serves two callers: status returns the whole object, while runtime_request takes only its
// "error" member. Every branch must therefore go on setting "error". The path is included only
// where the alternative supplies one.
json descriptor_error_to_status(const RuntimeDescriptorError& error) {
    json result = base_status();
    std::visit(
        [&](const auto& variant) {
            using T = std::decay_t<decltype(variant)>;
            using E = RuntimeDescriptorError;
            // The tests are made at compile time, so each branch is compiled only for its own
            // alternative and may use fields that the others lack. The last branch takes what
            // remains and relies on it having protocol_version.
            if constexpr (std::is_same_v<T, E::Missing>) {
                result["runtime"] = "not_running";
                result["descriptorPath"] = path_text(variant.path);
                result["error"] = error_object("runtime_descriptor_missing", "Runtime connection descriptor was not found.");
            } else if constexpr (std::is_same_v<T, E::NoHome>) {
                result["runtime"] = "not_running";
                result["error"] = error_object("orvia_home_unresolved", "ORVIA_HOME could not be resolved.");
            } else if constexpr (std::is_same_v<T, E::ReadFailed>) {
                result["runtime"] = "unreachable";
                result["descriptorPath"] = path_text(variant.path);
                result["error"] = error_object("runtime_descriptor_read_failed", variant.text);
            } else if constexpr (std::is_same_v<T, E::Invalid>) {
                result["runtime"] = "unreachable";
                result["descriptorPath"] = path_text(variant.path);
                result["error"] = error_object("runtime_descriptor_invalid", variant.text);
            } else {
                result["runtime"] = "version_mismatch";
                result["error"] = error_object(
                    "runtime_descriptor_protocol_unsupported",
                    fmt::format("Runtime descriptor protocol version is not supported: {}", variant.protocol_version));
            }
        },
        error.variant);
    return result;
}

void log_native_event(std::string_view method, std::string_view detail) {
    // Unlike the descriptor, the log never falls back to USERPROFILE.
    std::filesystem::path base;
    if (auto home = process_environment("ORVIA_HOME")) {
        base = *home;
    } else if (auto user_home = process_environment("HOME")) {
        // ORVIA_HOME is used as the base itself, while HOME gets a subfolder: HOME=/home/u gives
        // /home/u/.orvia/logs/chrome-native-host.log. With neither set, nothing is logged.
        base = std::filesystem::path(*user_home) / ".orvia";
    } else {
        return;
    }
    // One append: each one splits the whole path into its parts again.
    const auto file = base / "logs/chrome-native-host.log";
    // O_APPEND puts each write at the current end of the file, so host processes sharing the log
    // do not overwrite each other's lines.
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT;
    // The bounded open: a FIFO or a device at the log's name is refused at once instead of
    // holding the host (and the browser's request) until a reader comes. The folder is made only
    // when the file cannot be opened without it: one line per request.
    auto opened = files::open_user_file(file.string(), flags);
    if (!opened && opened.error().code == ENOENT) {
        static_cast<void>(files::create_folders(file.parent_path().native()));  // the open reports it
        opened = files::open_user_file(file.string(), flags);
    }
    if (!opened) return;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A system clock set before 1970 would give a negative count; it is logged as 0.
    const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    // Both fields can come straight from a request. Escaping their control characters keeps a
    // newline in one of them from starting a second log line.
    const std::string line = fmt::format("{} method={} detail={}\n", ms, text::escape_control_chars(method),
                                         text::escape_control_chars(detail));
    [[maybe_unused]] const ssize_t written = ::write(opened->get(), line.data(), line.size());
}

json handle_message(const json& request, const BridgeTimeouts& timeouts) {
    const json& id = member(request, "id");
    std::string method = string_or(member(request, "method"), "");
    // "type" stands in only when "method" is missing or not a string: {"type":"hello"} is handled
    // as hello, but an empty "method" string stays empty and ends as unsupported_method.
    if (!member(request, "method").is_string()) method = string_or(member(request, "type"), "");

    if (method == "hello" || method == "host.hello" || method == "host.status") {
        return success(id, method, status(timeouts));
    }
    if (method == "host.log") {
        log_native_event("host.log", string_or(member(member(request, "params"), "event"), "unknown"));
        // The reply says ok even if the line could not be written, because log_native_event
        // reports nothing back.
        return success(id, method, json{{"ok", true}});
    }
    if (method == "runtime.request") return runtime_request(id, method, request, timeouts);

    log_native_event(method, "unsupported_method");
    return failure(id, method, error_object("unsupported_method", "Native host method is not supported: " + method));
}

void run_host(int in_fd, int out_fd, const BridgeTimeouts& timeouts) {
    write_stderr_line("Orvia Chrome native host started.");
    InputReader input(in_fd, INPUT_BUSY_POLL);
    OutputWriter output(out_fd);

    std::string failure_text;
    for (;;) {
        auto request = read_message(input);
        if (!request.ok()) {
            failure_text = request.error().message;
            break;
        }
        // A successful read without a value means the input has ended, which is the normal way to
        // stop; a read error leaves through the text after the loop.
        if (!request->has_value()) {
            write_stderr_line("Orvia Chrome native host stopped.");
            return;
        }
        const json reply = handle_message(**request, timeouts);
        auto written = write_message(output, reply);
        // A reply too large to frame is still answered, so the extension is not left waiting.
        constexpr std::pair<bool, bool> fallbacks[] = {{true, true}, {true, false}, {false, false}};
        // Each round runs only while the last attempt was too large. The first fallback keeps id
        // and method, the second drops the method, the third drops both. A success or an error of
        // another kind ends the rounds, and the check below then sees the last result.
        for (const auto& [keep_id, keep_method] : fallbacks) {
            if (written.ok() || written.error().kind != FrameErrorKind::ResponseTooLarge) break;
            written = write_message(output, too_large_reply(reply, keep_id, keep_method));
        }
        if (!written.ok()) {
            failure_text = written.error().message;
            break;
        }
    }
    // Reached only after an error has ended the loop, so the flush result is ignored: there is no
    // further reply it could affect.
    [[maybe_unused]] auto flushed = output.flush();
    write_stderr_line("Orvia Chrome native host exited with error: " + failure_text);
}

}  // namespace orvia::native_host
