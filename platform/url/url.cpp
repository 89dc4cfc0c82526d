#include "platform/url/url.hpp"

namespace orvia::url {

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(m_scheme); }

std::string Url::serialize_path() const {
    if (m_has_opaque_path) return m_opaque_path;
    std::string out;
    for (const auto& segment : m_path) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

std::string Url::serialize() const {
    std::string out = m_scheme + ":";
    if (m_host_type != HostType::none) {
        out += "//";
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) out += ":" + m_password;
            out += "@";
        }
        out += m_host;
        if (m_port) out += ":" + std::to_string(*m_port);
    } else if (!m_has_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
        // Keeps "sc:/.//p" from reading back as a URL whose host is "p".
        out += "/.";
    }
    out += serialize_path();
    if (m_query) out += "?" + *m_query;
    if (m_fragment) out += "#" + *m_fragment;
    return out;
}

std::string Url::origin() const {
    if (m_scheme == "blob") {
        auto inner = parse(serialize_path());
        if (inner.ok() && (inner->m_scheme == "http" || inner->m_scheme == "https"))
            return inner->origin();
        return "null";
    }
    if (m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss" ||
        m_scheme == "ftp") {
        std::string out = m_scheme + "://" + m_host;
        if (m_port) out += ":" + std::to_string(*m_port);
        return out;
    }
    return "null";
}

std::string Url::protocol() const { return m_scheme + ":"; }

std::string Url::host() const {
    if (m_host_type == HostType::none) return {};
    if (!m_port) return m_host;
    return m_host + ":" + std::to_string(*m_port);
}

std::string Url::port() const { return m_port ? std::to_string(*m_port) : std::string(); }

std::string Url::pathname() const { return serialize_path(); }

std::string Url::search() const {
    if (!m_query || m_query->empty()) return {};
    return "?" + *m_query;
}

std::string Url::hash() const {
    if (!m_fragment || m_fragment->empty()) return {};
    return "#" + *m_fragment;
}

std::optional<std::uint32_t> Url::ipv4_address() const {
    if (m_host_type != HostType::ipv4) return std::nullopt;
    return m_ipv4;
}

std::optional<std::array<std::uint16_t, 8>> Url::ipv6_address() const {
    if (m_host_type != HostType::ipv6) return std::nullopt;
    return m_ipv6;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
    if (m_port) return m_port;
    return default_port(m_scheme);
}

bool is_loopback_host(const Url& url) {
    switch (url.host_type()) {
    case HostType::domain:
        return url.hostname() == "localhost";
    case HostType::ipv4:
        return (*url.ipv4_address() >> 24) == 127;
    case HostType::ipv6:
        return *url.ipv6_address() == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    default:
        return false;
    }
}

}  // namespace orvia::url
