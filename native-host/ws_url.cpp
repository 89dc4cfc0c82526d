/*
 * Splits a URL into scheme, host, port and request target, and brings each to one normal spelling
 * so that callers can compare the parts directly. parse_url cleans the input, then moves left to
 * right through scheme, authority, path and query, and returns at the first error. The host goes
 * through parse_host, which sends bracketed text to the IPv6 reader and names whose last label
 * looks numeric to the IPv4 reader. The path is percent-encoded first and has its dot segments
 * removed afterwards. The helpers share no state; they work on views into strings that parse_url
 * or its helpers hold.
 */
#include "native-host/ws_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "native-host/text_guard.hpp"

namespace orvia::native_host {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Doubles as the list of schemes that have a host and port: none makes parse_url stop after the
// scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ws" || scheme == "http") return 80;
    if (scheme == "wss" || scheme == "https") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A percent sign without two hex digits after it is kept as it is. In a host, parse_host
        // then refuses it.
        if (text[i] == '%' && i + 2 < text.size() &&
            hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Encodes controls, DEL and non-ASCII bytes in addition to the given set. A percent sign is in
// neither set used here, so existing escapes such as %20 are not encoded twice.
template <class InSet>
std::string percent_encode(std::string_view text, InSet in_set) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || in_set(c)) {
            out += fmt::format("%{:02X}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

// strchr also matches the terminating NUL, but percent_encode has already picked out control bytes
// before it asks.
bool in_path_set(char c) {
    return std::strchr(" \"#<>?`{}", c) != nullptr;
}

// Differs from the path set: a question mark, backquote or brace stays as it is in a query, while
// an apostrophe is encoded.
bool in_special_query_set(char c) {
    return std::strchr(" \"#<>'", c) != nullptr;
}

// One IPv4 part: decimal, 0x hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        // A leading zero means octal, so 010 is 8, and 08 is refused because 8 is not an octal
        // digit.
        radix = 8;
        part.remove_prefix(1);
    }
    // Only a bare "0x" gets here empty, and it counts as zero.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        const int digit = hex_value(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull) return 0x100000000ull;  // too large; caught by the range check
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    // One trailing dot is dropped, so "127.0.0.1." has four parts. The size check keeps at least
    // one part in the result, which callers rely on when they take the last one.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// Only the last label decides. "1.2.3.foo" stays a name, while "foo.1" goes to parse_ipv4 and
// fails there instead of passing as a domain.
bool ends_in_number(std::string_view host) {
    const auto parts = split_dots(host);
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x' &&
           std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
}

// Takes one to four parts. The parts before the last are one byte each, and the last fills all the
// bytes that remain.
Result<std::string> parse_ipv4(std::string_view host) {
    const auto parts = split_dots(host);
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = ipv4_number(part);
        if (!number) return fail("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    }
    // With two parts, as in 0x7f.1, three bytes are free and the last part must be below 2^24.
    // With one part the limit is 2^32, which the too-large marker from ipv4_number also fails.
    const std::size_t free_bytes = 5 - numbers.size();
    if (numbers.back() >= (1ull << (8 * free_bytes))) return fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    // Part i goes to byte 3 - i from the right: for 0x7f.1 this is 1 + (127 << 24), which prints
    // as 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

// Returns the serialised host or an error. Different spellings of one address give the same text,
// because addresses are parsed to numbers and printed again.
Result<std::string> parse_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return fail("invalid IPv6 address");
        const std::string inner(input.substr(1, input.size() - 2));
        in6_addr address{};
        if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return fail("invalid IPv6 address");
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, &address, text, sizeof text);
        return fmt::format("[{}]", text);
    }
    // Decoding comes before the checks, so an escaped character is judged like a plain one:
    // %31%32%37 becomes 127, and an escaped slash (%2F) is refused.
    const std::string decoded = percent_decode(input);
    if (!is_valid_utf8(decoded)) return fail("invalid international domain name");
    std::string host;
    for (char c : decoded) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x7E) return fail("international domain names are not supported");
        // The control test comes first, since strchr would also match a NUL. The percent sign is
        // on the list, so what is left after one decoding cannot hold a further escape.
        if (byte <= 0x20 || std::strchr("#%/:<>?@[\\]^|", c) != nullptr) return fail("invalid domain character");
        host += lower(c);
    }
    if (host.empty()) return fail("empty host");
    // Runs on the decoded, lower-case host, so an address written with escapes is still read as an
    // address.
    if (ends_in_number(host)) return parse_ipv4(host);
    return host;
}

// Removes "." and ".." segments as the standard does for special URLs.
std::string normalise_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 1;  // path starts with '/'
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string segment(path.substr(start, end - start));
        // A lower-case copy is used for comparing only, so %2E counts as a dot while the segment
        // itself keeps its case.
        std::string folded;
        for (char c : segment) folded += lower(c);
        const bool single = folded == "." || folded == "%2e";
        const bool dbl = folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
        const bool last = end == path.size();
        if (dbl) {
            // A ".." at the root has nothing to remove and is ignored, so the path cannot climb
            // above "/".
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
            // "/a/b/.." becomes "/a/", not "/a".
            if (last) segments.emplace_back();
        } else if (single) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& segment : segments) out += "/" + segment;
    return out.empty() ? "/" : out;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    // This copy owns the text that the views below point into, so it must stay unchanged from here
    // on.
    std::string input;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    ParsedUrl url;
    std::size_t i = 0;
    if (input.empty() || !is_alpha(input[0])) return fail("relative URL without a base");
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.')) {
        url.scheme += lower(input[i]);
        ++i;
    }
    // The scheme must run right up to a colon. "not a url" stops at the space and fails here.
    if (i >= input.size() || input[i] != ':') return fail("relative URL without a base");
    ++i;

    const auto scheme_default = default_port(url.scheme);
    if (!scheme_default) return url;  // not a scheme with a host and port

    while (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;
    // A backslash ends the authority just as a slash does. The search starts after the run of
    // slashes, so it cannot stop on one of those.
    std::size_t authority_end = input.find_first_of("/\\?#", i);
    if (authority_end == std::string::npos) authority_end = input.size();
    std::string_view authority = std::string_view(input).substr(i, authority_end - i);
    // User name and password are dropped. The last @ counts, so an earlier one belongs to the
    // credentials and the host is what follows the last.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }

    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    std::size_t colon = std::string_view::npos;
    // Colons inside brackets belong to the IPv6 address, so in [::1]:9001 only the one after the
    // bracket starts the port. With an unclosed bracket no port is split off, and parse_host
    // refuses the whole text.
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') in_brackets = true;
        if (authority[k] == ']') in_brackets = false;
        if (authority[k] == ':' && !in_brackets) {
            colon = k;
            break;
        }
    }
    if (colon != std::string_view::npos) {
        host_text = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    if (host_text.empty()) return fail("empty host");
    url.host = ORVIA_TRY(parse_host(host_text));

    // A colon with nothing after it is the same as no port.
    if (port_text && !port_text->empty()) {
        std::uint32_t port = 0;
        for (char c : *port_text) {
            if (!is_digit(c)) return fail("invalid port number");
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after each digit, so a long run of digits is refused before the 32-bit value
            // can overflow.
            if (port > 65535) return fail("invalid port number");
        }
        // The default port is left out, so ws on port 80 reads the same as ws with no port; a
        // caller has to fill it in from the scheme.
        if (port != *scheme_default) url.port = static_cast<std::uint16_t>(port);
    }

    std::string_view rest = std::string_view(input).substr(authority_end);
    // The fragment goes before the query is looked for, so a question mark inside the fragment
    // does not start one.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view path = rest;
    std::optional<std::string_view> query;
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        path = rest.substr(0, question);
        query = rest.substr(question + 1);
    }
    std::string slashed = "/";
    for (char c : path) slashed += c == '\\' ? '/' : c;
    // The path is either empty or starts with its own separator. In the second case the added
    // slash is taken off again, so exactly one leads, as normalise_path expects.
    if (path.starts_with('/') || path.starts_with('\\')) slashed.erase(0, 1);
    // Encoding first is harmless to the dot check, because dots, slashes and existing %2e escapes
    // pass through unchanged.
    url.target = normalise_path(percent_encode(slashed, in_path_set));
    // An empty query keeps its question mark, so "/p?" stays distinct from "/p". Backslashes and
    // dot segments in a query are not touched.
    if (query) url.target += "?" + percent_encode(*query, in_special_query_set);
    return url;
}

}  // namespace orvia::native_host
