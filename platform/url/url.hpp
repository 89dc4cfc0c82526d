#pragma once
// URLs as the WHATWG URL Standard parses them, so that this program reads an address the way a
// browser does. Domains are ASCII only: a host that is not ASCII after percent-decoding is
// refused (see README.md).
//
//   auto url = orvia::url::parse("HTTPS://Example.com:443/a/../b?q#f");
//   url->href();      // "https://example.com/b?q#f"
//   url->origin();    // "https://example.com"

#include "platform/base/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::url {

namespace detail {
struct UrlParser;
}

enum class HostType {
    none,    // no host at all ("mailto:x", "sc:/p")
    empty,   // a host that is the empty string ("file:///p", "sc:///p")
    domain,  // an ASCII domain, lower-cased
    ipv4,
    ipv6,
    opaque,  // the host of a non-special URL, percent-encoded as given
};

class Url {
public:
    // The accessors of the URL API, with the texts a browser's URL object gives.
    const std::string& href() const { return m_href; }
    std::string origin() const;      // "scheme://host[:port]" for http(s), ws(s), ftp; else "null"
    std::string protocol() const;    // scheme and ":"
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    std::string host() const;        // hostname and, when there is one, ":" and the port
    const std::string& hostname() const { return m_host; }  // IPv6 in brackets
    std::string port() const;        // "" when there is none or it is the scheme's default
    std::string pathname() const;
    std::string search() const;      // "" or "?" and the query
    std::string hash() const;        // "" or "#" and the fragment

    // The URL record itself.
    const std::string& scheme() const { return m_scheme; }  // lower-case, without ":"
    bool is_special() const;
    HostType host_type() const { return m_host_type; }
    bool has_host() const { return m_host_type != HostType::none; }
    std::optional<std::uint32_t> ipv4_address() const;
    std::optional<std::array<std::uint16_t, 8>> ipv6_address() const;
    std::optional<std::uint16_t> port_number() const { return m_port; }
    // The explicit port, else the default port of a special scheme, else none.
    std::optional<std::uint16_t> port_or_known_default() const;
    bool has_opaque_path() const { return m_has_opaque_path; }
    // Path segments, still percent-encoded; empty for an opaque path.
    const std::vector<std::string>& path_segments() const { return m_path; }
    const std::optional<std::string>& query() const { return m_query; }
    const std::optional<std::string>& fragment() const { return m_fragment; }

    bool operator==(const Url& other) const { return m_href == other.m_href; }

private:
    friend struct detail::UrlParser;
    Url() = default;
    std::string serialize_path() const;
    std::string serialize() const;

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    HostType m_host_type = HostType::none;
    std::string m_host;  // serialised host
    std::uint32_t m_ipv4 = 0;
    std::array<std::uint16_t, 8> m_ipv6{};
    std::optional<std::uint16_t> m_port;
    bool m_has_opaque_path = false;
    std::string m_opaque_path;
    std::vector<std::string> m_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
    std::string m_href;
};

// Parses `input` (UTF-8) as an absolute URL, or relative to `base` when one is given. Errors
// read like "relative URL without a base", "empty host", "invalid port number",
// "invalid domain character".
[[nodiscard]] Result<Url> parse(std::string_view input, const Url* base = nullptr);

// http, https, ws, wss, ftp and file: the schemes whose URLs always have a host and a path.
bool is_special_scheme(std::string_view scheme);

// The default port of a special scheme ("http" 80, "wss" 443, ...); none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// True when the host is the loopback interface: "localhost", 127.0.0.0/8 or ::1.
bool is_loopback_host(const Url& url);

}  // namespace orvia::url
