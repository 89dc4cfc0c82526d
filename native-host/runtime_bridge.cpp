/*
 * Sends one JSON message to the runtime over a new WebSocket connection and waits for the reply
 * with the same requestId. probe_runtime and forward_runtime_request prepare the message and its
 * id, then share send_runtime_payload, which checks the URL, picks a loopback address, connects,
 * shakes hands, writes and reads. Each network step is an asynchronous operation that run_one
 * drives to its end on the calling thread, so callers see a plain blocking call. The expiry must
 * be set again before each step. A failing step returns a kind and a text, which
 * bridge_error_to_value turns into the reply's error object.
 */
#include "native-host/runtime_bridge.hpp"

#include <utility>  // before Asio: g++ 12 needs std::exchange declared

#include <netdb.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "platform/json/strict.hpp"
#include "platform/text/io_error.hpp"
#include "platform/url/url.hpp"

namespace orvia::native_host {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using Kind = RuntimeBridgeError::Kind;
using boost::system::error_code;

// The text may stay empty for kinds whose message bridge_error_to_value supplies itself, such as a
// missing host or port.
Unexpected<RuntimeBridgeError> bridge_fail(Kind kind, std::string text = {}) {
    return fail(RuntimeBridgeError{kind, std::move(text)});
}

// Operating system codes get the project's own wording; codes from other categories, such as
// Beast's, bring their own message.
std::string error_text(const error_code& error) {
    if (error.category() == boost::system::system_category()) return text::io_error_text(error.value());
    return error.message();
}

// The runtime's socket. Its WebSocket teardown is the plain close the exchange ends with
// anyway: the library's own one waits, outside any expiry, for a peer that may never close its
// side (after a close frame, or after a frame the client must fail the connection for).
class RuntimeSocket : public beast::tcp_stream {
public:
    using beast::tcp_stream::tcp_stream;
};

// Beast finds both teardown overloads by argument-dependent lookup, so they must stay in the
// namespace of RuntimeSocket. This synchronous one may go uncalled, since the exchange uses
// asynchronous operations.
[[maybe_unused]] void teardown(beast::role_type, RuntimeSocket& socket, error_code& error) {
    socket.socket().close(error);
}

template <class TeardownHandler>
void async_teardown(beast::role_type, RuntimeSocket& socket, TeardownHandler&& handler) {
    error_code error;
    socket.socket().close(error);
    // The handler is posted instead of called here, so it does not run inside the function that
    // started the teardown. The binder passes the close error as its argument.
    net::post(socket.get_executor(), beast::bind_front_handler(std::forward<TeardownHandler>(handler), error));
}

// How far past its own limit an operation may run before the socket is closed under it.
constexpr std::chrono::milliseconds DEADLINE_SLACK{250};

// Runs one asynchronous operation to completion on the calling thread. Asynchronous operations
// are used because they honour the stream's expiry; the run itself has a deadline too, so an
// operation that escapes the expiry still ends, with a time-out, once the socket is closed.
template <class Start>
error_code run_one(net::io_context& io, RuntimeSocket& socket, std::chrono::milliseconds limit, Start start) {
    // Stays empty until the handler runs, which is how a finished operation is told from a missed
    // deadline. The lambda ignores further arguments, so it fits handlers that also receive a byte
    // count.
    std::optional<error_code> result;
    start([&result](error_code error, auto&&...) { result = error; });
    // A context that has run out of work counts as stopped, and a later run_for would return at
    // once without this restart.
    io.restart();
    // Returns as soon as no work is left, so the sum is only an upper bound: a 1500 ms connect
    // limit gives at most 1750 ms here.
    io.run_for(limit + DEADLINE_SLACK);
    if (result) return *result;
    error_code ignored;
    // Closing the socket makes the pending operation finish with an error. The second run gives
    // its handler time to run while `result`, which it holds by reference, still exists. Whatever
    // it stores there is ignored, and the caller gets a time-out.
    socket.socket().close(ignored);
    socket.expires_never();
    io.restart();
    io.run_for(DEADLINE_SLACK);
    return beast::error::timeout;
}

Result<tcp::endpoint, RuntimeBridgeError> resolve_loopback(const std::string& host, std::uint16_t port) {
    // The resolver takes an IPv6 literal without its brackets.
    std::string name = host;
    // "[::1]" becomes "::1"; a name without both brackets is left as it is.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
    if (status != 0) {
        // EAI_SYSTEM means that the real reason is in errno; the other codes have their own text
        // in gai_strerror.
        std::string text = status == EAI_SYSTEM ? text::io_error_text(errno) : ::gai_strerror(status);
        return bridge_fail(Kind::HostResolveFailed, std::move(text));
    }
    std::vector<sockaddr_storage> addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        // The answers are copied out so that the list can be freed before one is chosen. The
        // smaller of the two sizes keeps the copy inside the storage.
        sockaddr_storage address{};
        std::memcpy(&address, entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof address));
        addresses.push_back(address);
    }
    ::freeaddrinfo(list);

    const auto chosen = first_loopback(addresses);
    // A name that resolves only to addresses outside loopback ends here too, so no connection to
    // such an address is attempted.
    if (!chosen) return bridge_fail(Kind::HostResolveFailed, "Runtime host did not resolve.");
    tcp::endpoint endpoint;
    // first_loopback returns only IPv4 or IPv6 addresses, so two sizes cover every case. The raw
    // address is copied first, then resize sets how many of its bytes count.
    const std::size_t size = chosen->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(endpoint.data(), &*chosen, size);
    endpoint.resize(size);
    return endpoint;
}

// A missing or non-string id is simply no match, so the read loop passes over that message.
bool has_request_id(const json& message, std::string_view request_id) {
    if (!message.is_object()) return false;
    const auto found = message.find("requestId");
    return found != message.end() && found->is_string() && found->get_ref<const std::string&>() == request_id;
}

}  // namespace

// Two calls within one millisecond give the same id. It only has to pick out the reply on its own
// connection, and each connection carries one request.
std::string make_request_id() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    // The host never forks, so its process id is asked once.
    static const pid_t pid = ::getpid();
    return fmt::format("native-host-{}-{}", pid, ms);
}

std::optional<sockaddr_storage> first_loopback(const std::vector<sockaddr_storage>& addresses) {
    for (const auto& address : addresses) {
        if (address.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
            if ((ntohl(v4.sin_addr.s_addr) >> 24) == 127) return address;
        } else if (address.ss_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
            if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return address;
        }
    }
    return std::nullopt;
}

Result<json, RuntimeBridgeError> send_runtime_payload(std::string_view ws_url, const json& payload,
                                                      std::string_view request_id, const BridgeTimeouts& timeouts,
                                                      const WhileHandshaking& while_handshaking) {
    auto url = orvia::url::parse(ws_url);
    if (!url.ok()) return bridge_fail(Kind::UrlInvalid, url.error().message);
    if (url->scheme() != "ws") return bridge_fail(Kind::UrlUnsupported, url->scheme());
    if (!url->has_host() || url->hostname().empty()) return bridge_fail(Kind::UrlMissingHost);
    // The parser drops a port equal to the scheme's default; no default is filled in here.
    const auto port = url->port_number();
    if (!port) return bridge_fail(Kind::UrlMissingPort);

    const auto endpoint = ORVIA_TRY(resolve_loopback(url->hostname(), *port));

    // Declared before the stream so that it is destroyed after it: the socket needs its context
    // until the end.
    net::io_context io;
    websocket::stream<RuntimeSocket> ws(io);
    auto& socket = beast::get_lowest_layer(ws);

    // The expiry is a fixed point in time for the operations started after it, so every later step
    // sets its own. The same limit goes to run_one as the outer bound.
    socket.expires_after(timeouts.connect);
    if (auto error = run_one(io, socket, timeouts.connect, [&](auto handler) { socket.async_connect(endpoint, handler); })) {
        // A Beast time-out is given the system's ETIMEDOUT text, so it reads like a connect that
        // the system itself timed out.
        if (error == beast::error::timeout) return bridge_fail(Kind::ConnectFailed, text::io_error_text(ETIMEDOUT));
        return bridge_fail(Kind::ConnectFailed, error_text(error));
    }

    // The handshake writes the request, then reads the answer: the read limit bounds it.
    const std::string host_header = fmt::format("{}:{}", url->hostname(), *port);
    // The path and query are sent; a fragment is not part of the request target.
    const std::string target = url->pathname() + url->search();
    socket.expires_after(timeouts.read);
    if (auto error = run_one(io, socket, timeouts.read, [&](auto handler) {
            // Starting the handshake writes its request at once when the socket has room.
            ws.async_handshake(host_header, target, handler);
            // Runs on this thread before the context does, so its time counts against the expiry
            // already set. An empty std::function would throw when called, hence the test.
            if (while_handshaking) while_handshaking();
        })) {
        if (error == beast::error::timeout) {
            return bridge_fail(Kind::HandshakeFailed, "Interrupted handshake (WouldBlock)");
        }
        return bridge_fail(Kind::HandshakeFailed, error_text(error));
    }

    ws.text(true);
    // The write refers to these bytes without copying them, so the string must live until run_one
    // returns.
    const std::string body = payload.dump();
    socket.expires_after(timeouts.write);
    if (auto error = run_one(io, socket, timeouts.write, [&](auto handler) { ws.async_write(net::buffer(body), handler); })) {
        return bridge_fail(Kind::RequestSendFailed, error_text(error));
    }

    beast::flat_buffer buffer;
    // Messages that are not the awaited reply may arrive first on this connection; they are
    // skipped until the requestId matches.
    for (;;) {
        buffer.clear();
        // Each socket read gets the whole read limit, however long the message.
        do {
            socket.expires_after(timeouts.read);
            // One message may take several reads, each adding to the buffer; the text is parsed
            // only once the message is complete.
            if (auto error = run_one(io, socket, timeouts.read,
                                    [&](auto handler) { ws.async_read_some(buffer, 65536, handler); })) {
                return bridge_fail(Kind::ResponseReadFailed, error_text(error));
            }
        } while (!ws.is_message_done());
        if (!ws.got_text()) continue;

        const auto data = buffer.cdata();
        auto message = orvia::json::parse_strict(std::string_view(static_cast<const char*>(data.data()), data.size()),
                                                 orvia::json::StrictOptions{.duplicate_keys = orvia::json::DuplicateKeys::LastWins});
        // A text message that cannot be parsed ends the exchange, because its requestId cannot be
        // known and it might have been the reply.
        if (!message.ok()) return bridge_fail(Kind::ResponseInvalid, message.error().message);
        if (has_request_id(*message, request_id)) {
            error_code ignored;
            socket.socket().close(ignored);  // no closing handshake
            return std::move(message).value();
        }
    }
}

Result<std::optional<std::string>, RuntimeBridgeError> probe_runtime(const RuntimeConnectionDescriptor& descriptor,
                                                                     const BridgeTimeouts& timeouts) {
    const std::string request_id = make_request_id();
    const json payload = {{"requestId", request_id}, {"type", "runtime.get"}};
    const json reply = ORVIA_TRY(send_runtime_payload(descriptor.ws_url, payload, request_id, timeouts));

    const auto type = reply.find("type");
    // The matching id alone is not enough: the reply must also be a runtime.status message before
    // its payload is looked at.
    if (type == reply.end() || !type->is_string() || type->get_ref<const std::string&>() != "runtime.status") {
        return bridge_fail(Kind::ResponseInvalid, "Runtime returned an unexpected response type.");
    }
    const json::json_pointer pointer("/payload/build/version");
    // at would throw if a step of the path were missing, so contains is asked first. A missing or
    // non-string version is no error: the result is an empty optional, and status then uses the
    // descriptor's version.
    if (reply.contains(pointer) && reply.at(pointer).is_string()) {
        return std::optional<std::string>(reply.at(pointer).get<std::string>());
    }
    return std::optional<std::string>();
}

Result<json, RuntimeBridgeError> forward_runtime_request(const RuntimeConnectionDescriptor& descriptor,
                                                         const json& message, const BridgeTimeouts& timeouts,
                                                         const WhileHandshaking& while_handshaking) {
    if (!message.is_object()) {
        return bridge_fail(Kind::RequestInvalid, "Runtime request payload must be a JSON object.");
    }
    json payload = message;
    std::string request_id;
    if (const auto found = payload.find("requestId"); found != payload.end()) {
        // An id the caller supplies is kept and matched as it is, so an empty string or a number
        // such as 7 is refused before any connection is made.
        if (!found->is_string() || found->get_ref<const std::string&>().empty()) {
            return bridge_fail(Kind::RequestInvalid, "Runtime requestId must be a non-empty string when provided.");
        }
        request_id = found->get<std::string>();
    } else {
        request_id = make_request_id();
        // The id goes into the copy, leaving the caller's message unchanged; the runtime's reply
        // is then matched against this generated id.
        payload["requestId"] = request_id;
    }
    return send_runtime_payload(descriptor.ws_url, payload, request_id, timeouts, while_handshaking);
}

json bridge_error_to_value(const RuntimeBridgeError& error) {
    auto object = [](const char* code, std::string message) {
        return json{{"code", code}, {"message", std::move(message)}};
    };
    // There is no default case, so a compiler can warn when a new kind is left out. The return
    // after the switch covers a value outside the listed kinds.
    switch (error.kind) {
    case Kind::UrlInvalid: return object("runtime_ws_url_invalid", error.text);
    case Kind::UrlUnsupported:
        return object("runtime_ws_url_unsupported",
                      "Runtime WebSocket URL scheme is not supported: " + error.text);
    case Kind::UrlMissingHost: return object("runtime_ws_url_missing_host", "Runtime WebSocket URL is missing a host.");
    case Kind::UrlMissingPort: return object("runtime_ws_url_missing_port", "Runtime WebSocket URL is missing a port.");
    case Kind::HostResolveFailed: return object("runtime_host_resolve_failed", error.text);
    case Kind::ConnectFailed: return object("runtime_connect_failed", error.text);
    case Kind::HandshakeFailed: return object("runtime_ws_handshake_failed", error.text);
    case Kind::RequestSendFailed: return object("runtime_request_send_failed", error.text);
    case Kind::ResponseReadFailed: return object("runtime_response_read_failed", error.text);
    case Kind::ResponseInvalid: return object("runtime_response_invalid", error.text);
    case Kind::RequestInvalid: return object("runtime_request_invalid", error.text);
    }
    return object("runtime_response_invalid", error.text);
}

}  // namespace orvia::native_host
