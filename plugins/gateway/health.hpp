#pragma once
// The agent runtime's loopback HTTP interface as the gateway uses it: the health probe
// ("/orvia-agent/health") and the exit request ("/orvia-agent/exit"). Each call opens its own
// connection with one deadline for connect, request and the whole reply; nothing is kept
// between calls, no proxy is involved and no redirect is followed (a redirect is a non-success
// status). A health reply body is read up to HEALTH_BODY_LIMIT bytes, and a body quoted in a log
// line is cut at HEALTH_BODY_LOG_LIMIT.

#include "platform/base/result.hpp"
#include "platform/shell/asio.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvia::gateway {

inline constexpr std::size_t HEALTH_BODY_LIMIT = 64 * 1024;
inline constexpr std::size_t HEALTH_BODY_LOG_LIMIT = 2 * 1024;
inline constexpr std::chrono::milliseconds AGENT_HTTP_TIMEOUT{500};

struct AgentHealthProcess {
    std::uint32_t id = 0;
    std::optional<std::uint32_t> ppid;
};

struct AgentHealth {
    bool ok = false;
    std::optional<std::string> service;
    std::optional<AgentHealthProcess> process;

    // The process id when present and not 0.
    std::optional<std::uint32_t> reported_pid() const;
    std::optional<std::uint32_t> reported_ppid() const;
};

// Exactly one JSON value: an object (unknown keys ignored, a listed key twice refused) or an
// array of the fields in order.
Result<AgentHealth> parse_agent_health(std::string_view text);

// The body as text in the charset its Content-Type names (UTF-8 when none or unknown; a
// byte-order mark decides first); undecodable bytes become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// A healthy reply (2xx, a valid body, ok true), else none; every outcome is one log line.
shell::asio::awaitable<std::optional<AgentHealth>> read_health(std::uint16_t port,
                                                              std::chrono::milliseconds timeout = AGENT_HTTP_TIMEOUT);

// GET /orvia-agent/exit; whatever happens is logged and nothing fails.
shell::asio::awaitable<void> request_agent_exit(std::uint16_t port,
                                                std::chrono::milliseconds timeout = AGENT_HTTP_TIMEOUT);

}  // namespace orvia::gateway
