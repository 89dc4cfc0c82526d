#pragma once
// The HTTP client behind the "http" command set: one request at a time through the program's
// outgoing client (platform/curl/client.hpp: http and https only, request headers checked), to
// addresses in the granted scope. Redirects are followed here, not by libcurl, so that every
// hop is checked against the scope before it is requested.
//
// Scope patterns name a scheme, a host and optionally a port and a path, each a glob:
//   "http://localhost:*"   loopback by name, any port, any path
//   "https://**"           any https address
// They are compared with the parsed address (so "http://localhost:80@other.test/" is the host
// other.test), host names without letter case.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"

namespace orvia::shell::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct UrlScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool admits(const std::string& url) const;
};

// The scope the capability set gives every fetch command.
UrlScope granted_fetch_scope();

// The largest response body a fetch reads: the answer is held whole in memory and handed to the
// page at once, so an endless or huge one must not take the application's memory.
inline constexpr std::uint64_t MAX_RESPONSE_BODY_BYTES = 64ull << 20;

// "response body too large: more than {bound} bytes" for an answer past the bound.
std::string body_too_large_text(std::uint64_t bound);

struct FetchRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> connect_timeout;
    unsigned max_redirections = 20;
    std::uint64_t max_body_bytes = MAX_RESPONSE_BODY_BYTES;
};

struct FetchResponse {
    long status = 0;
    std::string status_text;
    std::string url;  // after redirects
    Headers headers;
    std::string body;
};

// "url not allowed on the configured scope: {url}" for an address outside the scope.
std::string not_allowed_text(const std::string& url);

// Blocks until the response is complete, `cancelled` turns true, or the transfer fails.
Result<FetchResponse> perform(const FetchRequest& request, const UrlScope& scope, const std::atomic<bool>& cancelled);

}  // namespace orvia::shell::http
