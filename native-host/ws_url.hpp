#pragma once
// The part of the WHATWG URL parser the bridge needs: scheme, host, port and the request
// target of a URL with a special scheme (ws, wss, http, https, ftp). Other schemes parse to
// their scheme alone, which the bridge then refuses. International domain names are refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace orvia::native_host {

struct ParsedUrl {
    std::string scheme;             // lower case
    std::string host;               // serialised: lower case, IPv4 dotted, IPv6 in brackets
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string target;             // path and query, percent-encoded; "/" at least
};

Result<ParsedUrl> parse_url(std::string_view input);

}  // namespace orvia::native_host
