/*
 * Splits a fetch into steps joined by numeric ids. The fetch command parses the configuration,
 * checks its address and stores the request; fetch_send looks that request up, runs the blocking
 * transfer through spawn_blocking and stores the body under a new id; fetch_read_body hands the
 * body over and drops it. Both maps and the id counter live in one HttpState, which init() puts
 * into the application at setup and whose mutex guards them. The mutex is not held during the
 * transfer, so fetch_cancel can raise the request's flag meanwhile.
 */
#include "platform/shell/plugins/http/lib.hpp"

#include <fmt/format.h>
#include <map>
#include <mutex>

#include "platform/shell/app.hpp"
#include "platform/json/args.hpp"
#include "platform/shell/command_args.hpp"

namespace orvia::shell::http {
namespace {

// A stored request and its cancel flag. The flag sits behind a shared_ptr because fetch_send works
// on a copy of this struct: the copy and the map entry point to the same flag, so a cancel made
// through the map reaches the running transfer.
struct Pending {
    FetchRequest request;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

// One counter numbers requests and bodies alike, so an id never names both: a first fetch gets 1
// and its body 2. The scope is set once at setup and only read afterwards, which is why it is read
// without the mutex.
struct HttpState {
    UrlScope scope;
    std::mutex mutex;
    uint64_t next_id = 1;
    std::map<uint64_t, Pending> requests;
    std::map<uint64_t, std::string> bodies;
};

Unexpected<Error> invalid_config(std::string_view reason) {
    return fail(json::invalid_args("clientConfig", "fetch", reason));
}

// Turns clientConfig into a FetchRequest. A missing url, or headers or data of the wrong shape, is
// an error; a method, connectTimeout or maxRedirections of the wrong type is passed over and the
// FetchRequest default stays. Null headers or data count as absent.
Result<FetchRequest> read_client_config(const CommandCall& call) {
    auto found = call.args.find("clientConfig");
    if (found == call.args.end() || !found->is_object())
        return invalid_config("expected an object");
    const auto& config = *found;
    FetchRequest request;
    if (auto method = config.find("method"); method != config.end() && method->is_string())
        request.method = method->get<std::string>();
    auto url = config.find("url");
    if (url == config.end() || !url->is_string()) return invalid_config("url is required");
    request.url = url->get<std::string>();
    if (auto headers = config.find("headers"); headers != config.end() && !headers->is_null()) {
        if (headers->is_object()) {
            for (const auto& [name, value] : headers->items()) {
                if (!value.is_string())
                    return invalid_config("header values must be texts");
                request.headers.emplace_back(name, value.get<std::string>());
            }
        } else if (!headers->is_array()) {
            return invalid_config("headers must be pairs");
        }
        // Headers given as an object were added above, so for them this runs over an empty array.
        // Only the array form can carry the same name twice.
        for (const auto& pair : headers->is_array() ? *headers : nlohmann::json::array()) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return invalid_config("headers must be pairs of texts");
            request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
    }
    if (auto data = config.find("data"); data != config.end() && !data->is_null()) {
        std::string body;
        if (data->is_string()) {
            body = data->get<std::string>();
        } else if (data->is_array()) {
            for (const auto& byte : *data) {
                // The range is checked before the cast, which would otherwise cut 256 down to 0
                // without notice.
                if (!byte.is_number_integer() || byte.get<int64_t>() < 0 || byte.get<int64_t>() > 255)
                    return invalid_config("data must be bytes");
                body.push_back(static_cast<char>(byte.get<uint64_t>()));
            }
        } else {
            return invalid_config("data must be bytes or text");
        }
        // An empty text or array still sets a body, one of zero bytes, which differs from no body
        // at all.
        request.body = std::move(body);
    }
    if (auto timeout = config.find("connectTimeout"); timeout != config.end() && timeout->is_number_integer() &&
                                                       timeout->get<int64_t>() > 0)
        request.connect_timeout = std::chrono::milliseconds(timeout->get<int64_t>());
    // Capped at 100, so 500 becomes 100; the cap also keeps the cast to unsigned from wrapping. A
    // negative count leaves the default of 20.
    if (auto redirects = config.find("maxRedirections"); redirects != config.end() && redirects->is_number_integer() &&
                                                          redirects->get<int64_t>() >= 0)
        request.max_redirections = static_cast<unsigned>(std::min<int64_t>(redirects->get<int64_t>(), 100));
    return request;
}

// A list of pairs rather than an object, because an answer may repeat a name, as Set-Cookie does,
// and an object would keep one value per name.
JsonValue headers_json(const Headers& headers) {
    JsonValue list = JsonValue::array();
    for (const auto& [name, value] : headers) list.push_back(JsonValue::array({name, value}));
    return list;
}

CommandTable command_table() {
    return {
        sync_command("fetch",
                     [](AppHandle& app, const CommandCall& call) -> Result<JsonValue> {
                         FetchRequest request = ORVIA_TRY(read_client_config(call));
                         HttpState& state = app.state<HttpState>();
                         // Refused at once, so the caller learns it before sending.
                         if (!state.scope.admits(request.url)) return fail(not_allowed_text(request.url));
                         std::lock_guard lock(state.mutex);
                         const uint64_t id = state.next_id++;
                         state.requests.emplace(id, Pending{std::move(request)});
                         return JsonValue(id);
                     }),
        async_command("fetch_send",
                      [](AppHandle app, CommandCall call) -> asio::awaitable<Result<JsonValue>> {
                          auto id = shell::unsigned_arg(call, "rid");
                          if (!id) co_return fail(id.error());
                          HttpState& state = app.state<HttpState>();
                          Pending pending;
                          {
                              // The entry is copied and left in the map, so that fetch_cancel can
                              // still find its flag during the transfer. The lock ends with this
                              // block, before the co_await.
                              std::lock_guard lock(state.mutex);
                              auto found = state.requests.find(*id);
                              if (found == state.requests.end())
                                  co_return fail(fmt::format("no request is pending with resource id {}", *id));
                              pending = found->second;
                          }
                          // Named, not a temporary inside co_await: g++ 12 destroys those twice.
                          auto transfer = spawn_blocking([&state, pending] {
                              return perform(pending.request, state.scope, *pending.cancelled);
                          });
                          auto response = co_await std::move(transfer);
                          // Taken again only after the last suspension point, so the coroutine
                          // never waits while holding it.
                          std::lock_guard lock(state.mutex);
                          // Done before the result is looked at, so a failed or cancelled transfer
                          // releases its request id as well.
                          state.requests.erase(*id);
                          if (!response) co_return fail(response.error());
                          const uint64_t body_id = state.next_id++;
                          state.bodies.emplace(body_id, std::move(response->body));
                          co_return JsonValue{{"status", response->status},
                                              {"statusText", response->status_text},
                                              {"url", response->url},
                                              {"headers", headers_json(response->headers)},
                                              {"rid", body_id}};
                      }),
        sync_command("fetch_read_body",
                     [](AppHandle& app, const CommandCall& call) -> Result<JsonValue> {
                         const uint64_t id = ORVIA_TRY(shell::unsigned_arg(call, "rid"));
                         HttpState& state = app.state<HttpState>();
                         std::lock_guard lock(state.mutex);
                         auto found = state.bodies.find(id);
                         if (found == state.bodies.end())
                             return fail(fmt::format("no response body with resource id {}", id));
                         JsonValue bytes = JsonValue::array();
                         // Read as unsigned char so that a byte of 0xFF becomes 255; a signed char
                         // would give -1.
                         for (unsigned char byte : found->second) bytes.push_back(byte);
                         // A body can be read once: a second read with the same id gets the "no
                         // response body" error.
                         state.bodies.erase(found);
                         return bytes;
                     }),
        sync_command("fetch_cancel",
                     [](AppHandle& app, const CommandCall& call) -> Result<JsonValue> {
                         const uint64_t id = ORVIA_TRY(shell::unsigned_arg(call, "rid"));
                         HttpState& state = app.state<HttpState>();
                         std::lock_guard lock(state.mutex);
                         // An unknown or finished id is no error, since the transfer may end just
                         // before the cancel arrives. A request cancelled before fetch_send keeps
                         // its raised flag, and the transfer starts with it.
                         if (auto found = state.requests.find(id); found != state.requests.end())
                             found->second.cancelled->store(true);
                         return JsonValue(nullptr);
                     }),
        sync_command("fetch_cancel_body",
                     [](AppHandle& app, const CommandCall& call) -> Result<JsonValue> {
                         const uint64_t id = ORVIA_TRY(shell::unsigned_arg(call, "rid"));
                         HttpState& state = app.state<HttpState>();
                         std::lock_guard lock(state.mutex);
                         // Drops a body the caller will not read; an id already released changes
                         // nothing.
                         state.bodies.erase(id);
                         return JsonValue(nullptr);
                     }),
    };
}

}  // namespace

std::unique_ptr<Plugin> init(UrlScope scope) {
    return PluginBuilder("http")
        .setup([scope = std::move(scope)](AppHandle& app) -> Result<void> {
            // The commands fetch this object with app.state<HttpState>(), so it has to be managed
            // before the first of them runs.
            auto state = std::make_shared<HttpState>();
            state->scope = scope;
            app.manage(state);
            return {};
        })
        .commands(command_table())
        .build();
}

}  // namespace orvia::shell::http
