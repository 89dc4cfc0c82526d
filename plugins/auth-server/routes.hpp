#pragma once
// The routes of the callback server, free of any HTTP library: the server hands each parsed
// request here and writes back what comes out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/auth-server/server.hpp"

namespace orvia::auth_server {

struct RouteRequest {
    std::string_view method;
    std::string_view target;              // raw request target, as the client sent it
    std::optional<std::string_view> host;  // absent when missing or given more than once
};

struct RouteResponse {
    unsigned status = 200;
    std::string_view content_type;
    std::string body;
    bool allow_get_head = false;  // 405: add "Allow: GET, HEAD"
};

// application/x-www-form-urlencoded: pieces split at "&", name and value at the first "=",
// "+" is a space, percent escapes decoded (a malformed one stays as it is), invalid UTF-8
// replaced by U+FFFD; a name given twice keeps its last value.
std::map<std::string, std::string> parse_form_query(std::string_view query);

// The redirect check the sign-in page adds as "signature": lower-case hex MD5 of
// token ":" state ":" token. It is unkeyed and proves nothing about the sender; the
// interface's own check of `state` is what ties a redirect to a sign-in it started.
std::string redirect_check_digest(std::string_view token, std::string_view state);
// Same length and same bytes, compared in constant time.
bool redirect_check_matches(std::string_view signature, std::string_view expected);

// `emit`: hand a good redirect to `on_callback` (GET); a HEAD gets the page alone.
RouteResponse handle_auth_callback(const RouteContext& context, std::string_view query, bool emit = true);
RouteResponse handle_auth_profile(const RouteContext& context);

// Hands one "server" line, prefix added, to the context's log sink.
void log_server_line(const RouteContext& context, LogLevel level, std::string_view text);

// Host check, then the route table; `port` is the server's own.
RouteResponse route_request(const RouteContext& context, const RouteRequest& request,
                            std::uint16_t port);

}  // namespace orvia::auth_server
