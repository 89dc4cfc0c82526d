/*
 * Talks to the agent over HTTP on the loopback interface, to read its health or ask it to exit.
 * Both operations go through `get`, which runs one exchange on its own strand and connection and
 * returns an Exchange whose error and status together tell how far it came. read_health then
 * narrows the reply step by step, through status, body, parsing and the ok flag, and gives a value
 * only if all of them pass. request_agent_exit only logs what happened. Calls share no state, so
 * they may overlap.
 */
#include "plugins/gateway/health.hpp"

#include "plugins/gateway/process.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/json/args.hpp"
#include "platform/text/utf8.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>

namespace orvia::gateway {

ORVIA_JSON_RECORD(AgentHealthProcess, id, ppid)
ORVIA_JSON_RECORD(AgentHealth, ok, service, process)

namespace {

namespace asio = shell::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

constexpr const char* LOG_TARGET = "gateway::manager";

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// For example 404 gives "404 Not Found".
std::string status_text(unsigned code) {
    return std::to_string(code) + " " + std::string(http::obsolete_reason(static_cast<http::status>(code)));
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for the negative values
    // that a plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Gives the charset in lower case without quotes or spaces, or an empty string when none is named.
// From `text/plain; Charset="UTF-8"; x=1` it takes `"utf-8"`, up to the semicolon, and returns
// utf-8.
std::string charset_of(std::string_view content_type) {
    const std::string lowered = lower(content_type);
    const auto at = lowered.find("charset=");
    if (at == std::string::npos) return "";
    std::string value = lowered.substr(at + 8);
    value = value.substr(0, value.find(';'));
    value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '"' || c == ' '; }), value.end());
    return value;
}

// Each Latin-1 byte is its own code point, so 0xE9 becomes the two bytes C3 A9.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) text::append_utf8(out, c);
    return out;
}

std::string truncated_for_log(const std::string& body) {
    if (body.size() <= HEALTH_BODY_LOG_LIMIT) return body;
    // The limit counts bytes, so the cut can fall inside a multi-byte character; the lossy
    // conversion keeps the logged text valid UTF-8.
    return text::to_utf8_lossy(std::string_view(body).substr(0, HEALTH_BODY_LOG_LIMIT)) + "...(truncated)";
}

// A status of 0 means that no usable reply header arrived, and `error` says why. A status together
// with an error means that the header came but the body failed or was over the limit.
struct Exchange {
    boost::system::error_code error;
    unsigned status = 0;
    std::string content_type;
    std::string body;
};

// One GET on its own connection, under one deadline. The body is read only for a 2xx reply.
// Runs on a strand of its own (see `get`).
asio::awaitable<Exchange> exchange_on_strand(std::uint16_t port, std::string target, std::chrono::milliseconds timeout,
                              bool read_body) {
    Exchange out;
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // Set once and not renewed between the steps, so an agent that answers slowly cannot stretch
    // the exchange beyond `timeout`.
    stream.expires_after(timeout);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    // redirect_error stores a failure in out.error instead of throwing, here and in the steps
    // below, so the caller receives an Exchange either way.
    co_await stream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, out.error));
    if (out.error) co_return out;
    http::request<http::empty_body> request{http::verb::get, std::string(target), 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, out.error));
    if (out.error) co_return out;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Must precede the header read, since the parser compares a declared length with the limit
    // while it parses the header.
    parser.body_limit(HEALTH_BODY_LIMIT);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, out.error));
    // A declared length over the limit is refused with the header; the reply itself was there.
    if (out.error == http::error::body_limit && parser.get().result_int() != 0) {
        out.status = parser.get().result_int();
        co_return out;
    }
    if (out.error) co_return out;
    // Recorded before the body is read, so a failure in the body still leaves the status for the
    // caller.
    out.status = parser.get().result_int();
    out.content_type = std::string(parser.get()[http::field::content_type]);
    if (read_body && out.status >= 200 && out.status <= 299) {
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, out.error));
        if (!out.error) out.body = parser.get().body();
    }
    // The outcome is settled by now, and the agent may have closed its side already, so an error
    // of the shutdown changes nothing.
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return out;
}

// The stream's time-out handler closes the socket; on the multi-threaded runtime it and the
// exchange's own steps must run on one strand, or the socket could be closed twice at once.
asio::awaitable<Exchange> get(std::uint16_t port, std::string_view target, std::chrono::milliseconds timeout,
                              bool read_body) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The target is copied into a string that the inner coroutine owns, so it does not depend on
    // the caller's view while suspended.
    co_return co_await asio::co_spawn(asio::any_io_executor(strand),
                                      exchange_on_strand(port, std::string(target), timeout, read_body),
                                      asio::use_awaitable);
}

}  // namespace

std::optional<std::uint32_t> AgentHealth::reported_pid() const {
    // An id of 0 counts as not reported, so callers never receive PID 0 from here.
    if (process && process->id != 0) return process->id;
    return std::nullopt;
}

std::optional<std::uint32_t> AgentHealth::reported_ppid() const {
    // Unlike the PID, a parent PID of 0 is passed on as reported.
    if (process && process->ppid) return *process->ppid;
    return std::nullopt;
}

Result<AgentHealth> parse_agent_health(std::string_view text) { return json::parse_value<AgentHealth>(text); }

// A byte order mark outranks the declared charset: FF FE 7B 00 decodes to "{" even when the header
// says utf-8. Without a mark the charset decides, with plain "utf-16" read as little-endian, and
// anything unknown or absent is taken as UTF-8.
std::string decode_body(std::string_view bytes, std::string_view content_type) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return text::to_utf8_lossy(bytes.substr(3));
    if (bytes.substr(0, 2) == "\xFE\xFF") return text::utf16_to_utf8_lossy(bytes.substr(2), true);
    if (bytes.substr(0, 2) == "\xFF\xFE") return text::utf16_to_utf8_lossy(bytes.substr(2), false);
    const std::string charset = charset_of(content_type);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252" || charset == "us-ascii")
        return latin1_to_utf8(bytes);
    if (charset == "utf-16be") return text::utf16_to_utf8_lossy(bytes, true);
    if (charset == "utf-16le" || charset == "utf-16") return text::utf16_to_utf8_lossy(bytes, false);
    return text::to_utf8_lossy(bytes);
}

asio::awaitable<std::optional<AgentHealth>> read_health(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto start = Clock::now();
    const Exchange reply = co_await get(port, "/orvia-agent/health", timeout, true);
    // Only an exchange without a status counts as a failed request. An error that came with a
    // status is judged by the status first, so a 500 with an oversized body is logged as a 500.
    if (reply.error && reply.status == 0) {
        ORVIA_DEBUG(LOG_TARGET, "[Gateway] Agent health request failed: port={}, elapsed_ms={}, error={}", port,
                    elapsed_ms(start), reply.error.message());
        co_return std::nullopt;
    }
    if (reply.status < 200 || reply.status > 299) {
        ORVIA_DEBUG(LOG_TARGET, "[Gateway] Agent health endpoint returned non-success status: port={}, status={}, elapsed_ms={}",
                    port, status_text(reply.status), elapsed_ms(start));
        co_return std::nullopt;
    }
    // The status is a success here, so the error concerns the body: cut off, timed out or over the
    // limit.
    if (reply.error) {
        ORVIA_DEBUG(LOG_TARGET, "[Gateway] Failed to read agent health response body: port={}, elapsed_ms={}, error={}",
                    port, elapsed_ms(start), reply.error.message());
        co_return std::nullopt;
    }
    const std::string body = decode_body(reply.body, reply.content_type);
    auto health = parse_agent_health(body);
    if (!health) {
        ORVIA_WARN(LOG_TARGET, "[Gateway] Failed to parse agent health response: port={}, elapsed_ms={}, error={}, body={}",
                   port, elapsed_ms(start), health.error().message, truncated_for_log(body));
        co_return std::nullopt;
    }
    // A well-formed reply with ok=false is treated like no reply, so a returned value implies ok.
    if (!health->ok) {
        ORVIA_INFO(LOG_TARGET, "[Gateway] Agent health endpoint responded but reported ok=false: port={}", port);
        co_return std::nullopt;
    }
    ORVIA_DEBUG(LOG_TARGET, "[Gateway] Agent health endpoint is healthy: port={}, service={}, pid={}, ppid={}, elapsed_ms={}",
                port, optional_text(health->service), optional_text(health->reported_pid()),
                optional_text(health->reported_ppid()), elapsed_ms(start));
    co_return std::move(*health);
}

asio::awaitable<void> request_agent_exit(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto start = Clock::now();
    ORVIA_INFO(LOG_TARGET, "[Gateway] Sending async HTTP exit request to agent: port={}, timeout_ms={}", port,
               timeout.count());
    const Exchange reply = co_await get(port, "/orvia-agent/exit", timeout, false);
    // Any status counts as delivered, even a 500, because a reply shows that the agent received
    // the request. The caller gets no result and has to find out by other means whether the agent
    // is gone.
    if (reply.status != 0) {
        ORVIA_INFO(LOG_TARGET, "[Gateway] Sent HTTP exit request to agent: port={}, status={}, elapsed_ms={}", port,
                   status_text(reply.status), elapsed_ms(start));
        co_return;
    }
    // A dropped connection is expected if the agent exits before it answers, so this is logged as
    // information, not as a warning.
    ORVIA_INFO(LOG_TARGET,
               "[Gateway] HTTP exit request did not return normally; agent may already be exiting: port={}, elapsed_ms={}, error={}",
               port, elapsed_ms(start), reply.error.message());
}

}  // namespace orvia::gateway
