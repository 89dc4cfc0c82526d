/*
 * Parses text, optionally against a base URL, into a Url with its components and href filled in.
 * parse cleans the input and calls UrlParser::run, which feeds step one byte at a time and then
 * END, so that states can finish their part. A state hands over by setting state, and by stepping
 * pointer back when the next one must see the same byte. The states share buffer and hand it over
 * empty, except that file_host passes a drive letter on to path. A parser serves one run, since
 * run moves the Url out.
 */
#include "platform/url/url.hpp"

#include "platform/text/utf8.hpp"
#include "platform/url/host.hpp"
#include "platform/url/percent_encoding.hpp"

#include <utility>

// The basic URL parser of the URL Standard: a state machine over the cleaned-up input.

namespace orvia::url {
namespace {

using detail::EncodeSet;

// Lies outside the 0 to 255 that c() returns for a byte, so even a NUL in the input is not taken
// for the end.
constexpr int END = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c); }

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The letter pair must end the input or be followed by a delimiter: "C|/x" counts, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Lowercases a but not b, so b has to be passed in lowercase.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
// Escapes in a path segment are kept undecoded, so the encoded spellings of a dot have to be
// matched as text.
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::string preprocess(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    // The Standard parses text as code points; invalid UTF-8 becomes U+FFFD, as it would on the
    // way into a browser.
    return text::to_utf8_lossy(cleaned);
}

}  // namespace

namespace detail {

// The relative and relative_slash states use base without a null check, because every way into
// them has tested it first.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// The basic URL parser of the Standard (without the state override that setters use).
struct UrlParser {
    UrlParser(std::string text, const Url* base_url) : input(std::move(text)), base(base_url) {}

    std::string input;
    const Url* base;
    Url url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    // Signed because the scheme state sets it to -1, which the loop's increment turns into a
    // restart at 0.
    std::ptrdiff_t pointer = 0;

    int c() const {
        return pointer >= 0 && static_cast<std::size_t>(pointer) < input.size()
                   ? static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)])
                   : END;
    }
    std::string_view remaining() const {
        auto next = static_cast<std::size_t>(pointer + 1);
        return next < input.size() ? std::string_view(input).substr(next) : std::string_view();
    }
    std::string_view from_pointer() const {
        auto at = static_cast<std::size_t>(pointer);
        return at < input.size() ? std::string_view(input).substr(at) : std::string_view();
    }
    bool special() const { return is_special_scheme(url.m_scheme); }
    bool ends_authority(int ch) const {
        return ch == END || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\');
    }

    void set_host(Host host) {
        url.m_host_type = host.type;
        url.m_host = std::move(host.text);
        url.m_ipv4 = host.ipv4;
        url.m_ipv6 = host.ipv6;
    }
    void set_empty_host() { set_host(Host{HostType::empty, {}, 0, {}}); }
    void copy_authority(const Url& from) {
        url.m_username = from.m_username;
        url.m_password = from.m_password;
        url.m_host_type = from.m_host_type;
        url.m_host = from.m_host;
        url.m_ipv4 = from.m_ipv4;
        url.m_ipv6 = from.m_ipv6;
        url.m_port = from.m_port;
    }
    void shorten_path() {
        auto& path = url.m_path;
        if (url.m_scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
            return;
        if (!path.empty()) path.pop_back();
    }

    Result<void> step();
    Result<Url> run();
};

Result<Url> UrlParser::run() {
    for (;; ++pointer) {
        ORVIA_TRY(step());
        // Tested after step, which may have moved pointer back. A state that steps back at the end
        // of the input keeps the loop going, so the next state is also given END and can finish
        // its part.
        if (pointer >= static_cast<std::ptrdiff_t>(input.size())) break;
    }
    url.m_href = url.serialize();
    return std::move(url);
}

Result<void> UrlParser::step() {
    const int ch = c();
    switch (state) {
    case State::scheme_start:
        if (is_alpha(ch)) {
            buffer.push_back(to_lower(ch));
            state = State::scheme;
        } else {
            state = State::no_scheme;
            --pointer;
        }
        break;

    case State::scheme:
        if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
            buffer.push_back(to_lower(ch));
        } else if (ch == ':') {
            url.m_scheme = std::exchange(buffer, {});
            if (url.m_scheme == "file") {
                state = State::file;
            } else if (special() && base && base->m_scheme == url.m_scheme) {
                state = State::special_relative_or_authority;
            } else if (special()) {
                state = State::special_authority_slashes;
            } else if (remaining().substr(0, 1) == "/") {
                state = State::path_or_authority;
                ++pointer;
            } else {
                url.m_has_opaque_path = true;
                state = State::opaque_path;
            }
        } else {
            // What was read is not a scheme, as in "a/b", so the input is read again from its
            // start.
            buffer.clear();
            state = State::no_scheme;
            pointer = -1;
        }
        break;

    case State::no_scheme:
        if (!base) return fail("relative URL without a base");
        // Nothing can be resolved against an opaque path, so such a base accepts just a new
        // fragment.
        if (base->m_has_opaque_path && ch != '#')
            return fail("relative URL with a cannot-be-a-base base");
        if (base->m_has_opaque_path) {
            url.m_scheme = base->m_scheme;
            url.m_has_opaque_path = true;
            url.m_opaque_path = base->m_opaque_path;
            url.m_query = base->m_query;
            url.m_fragment = "";
            state = State::fragment;
        } else {
            state = base->m_scheme != "file" ? State::relative : State::file;
            --pointer;
        }
        break;

    case State::special_relative_or_authority:
        if (ch == '/' && remaining().substr(0, 1) == "/") {
            state = State::special_authority_ignore_slashes;
            ++pointer;
        } else {
            state = State::relative;
            --pointer;
        }
        break;

    case State::path_or_authority:
        if (ch == '/') {
            state = State::authority;
        } else {
            state = State::path;
            --pointer;
        }
        break;

    case State::relative:
        // Must be set before special() is called, as that reads url.m_scheme.
        url.m_scheme = base->m_scheme;
        if (ch == '/' || (special() && ch == '\\')) {
            state = State::relative_slash;
        } else {
            // Everything but the fragment is inherited first and then cut back. Empty input keeps
            // path and query, "?q" replaces the query, and "c" against "/a/b" drops the query and
            // "b" to give "/a/c".
            copy_authority(*base);
            url.m_path = base->m_path;
            url.m_query = base->m_query;
            if (ch == '?') {
                url.m_query = "";
                state = State::query;
            } else if (ch == '#') {
                url.m_fragment = "";
                state = State::fragment;
            } else if (ch != END) {
                url.m_query.reset();
                shorten_path();
                state = State::path;
                --pointer;
            }
        }
        break;

    case State::relative_slash:
        if (special() && (ch == '/' || ch == '\\')) {
            state = State::special_authority_ignore_slashes;
        } else if (ch == '/') {
            state = State::authority;
        } else {
            copy_authority(*base);
            state = State::path;
            --pointer;
        }
        break;

    case State::special_authority_slashes:
        if (ch == '/' && remaining().substr(0, 1) == "/") {
            state = State::special_authority_ignore_slashes;
            ++pointer;
        } else {
            state = State::special_authority_ignore_slashes;
            --pointer;
        }
        break;

    case State::special_authority_ignore_slashes:
        if (ch != '/' && ch != '\\') {
            state = State::authority;
            --pointer;
        }
        break;

    case State::authority:
        if (ch == '@') {
            // A further '@' shows that the one before belonged to the credentials, so it is put
            // back encoded: "a@b@h" gives the user name "a%40b" and the host h.
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
                // The first colon alone splits name from password. The flag outlives this chunk,
                // so later colons go into the password.
                if (b == ':' && !password_token_seen) {
                    password_token_seen = true;
                    continue;
                }
                append_percent_encoded(password_token_seen ? url.m_password : url.m_username, b,
                                       EncodeSet::userinfo);
            }
            buffer.clear();
        } else if (ends_authority(ch)) {
            if (at_sign_seen && buffer.empty()) return fail("empty host");
            pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
        } else {
            buffer.push_back(static_cast<char>(ch));
        }
        break;

    case State::host:
        // Colons within brackets belong to an IPv6 address and do not start a port.
        if (ch == ':' && !inside_brackets) {
            if (buffer.empty()) return fail("empty host");
            set_host(ORVIA_TRY(parse_host(buffer, !special())));
            buffer.clear();
            state = State::port;
        } else if (ends_authority(ch)) {
            --pointer;
            if (special() && buffer.empty()) return fail("empty host");
            set_host(ORVIA_TRY(parse_host(buffer, !special())));
            buffer.clear();
            state = State::path_start;
        } else {
            if (ch == '[') inside_brackets = true;
            if (ch == ']') inside_brackets = false;
            buffer.push_back(static_cast<char>(ch));
        }
        break;

    case State::port:
        if (is_digit(ch)) {
            buffer.push_back(static_cast<char>(ch));
        } else if (ends_authority(ch)) {
            if (!buffer.empty()) {
                std::uint32_t port = 0;
                for (char digit : buffer) {
                    port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                    // Checked at each digit, so port stays below 655360 and cannot overflow.
                    if (port > 65535) return fail("invalid port number");
                }
                auto known = default_port(url.m_scheme);
                if (known && *known == port) url.m_port.reset();
                else url.m_port = static_cast<std::uint16_t>(port);
                buffer.clear();
            }
            state = State::path_start;
            --pointer;
        } else {
            return fail("invalid port number");
        }
        break;

    case State::file:
        // Relative input arrives from no_scheme with no scheme set yet.
        url.m_scheme = "file";
        set_empty_host();
        if (ch == '/' || ch == '\\') {
            state = State::file_slash;
        } else if (base && base->m_scheme == "file") {
            set_host(Host{base->m_host_type, base->m_host, base->m_ipv4, base->m_ipv6});
            url.m_path = base->m_path;
            url.m_query = base->m_query;
            if (ch == '?') {
                url.m_query = "";
                state = State::query;
            } else if (ch == '#') {
                url.m_fragment = "";
                state = State::fragment;
            } else if (ch != END) {
                url.m_query.reset();
                // "C|/x" names its own drive, so the base's path goes entirely; other input
                // replaces the last segment alone.
                if (!starts_with_windows_drive_letter(from_pointer())) shorten_path();
                else url.m_path.clear();
                state = State::path;
                --pointer;
            }
        } else {
            state = State::path;
            --pointer;
        }
        break;

    case State::file_slash:
        if (ch == '/' || ch == '\\') {
            state = State::file_host;
        } else {
            if (base && base->m_scheme == "file") {
                set_host(Host{base->m_host_type, base->m_host, base->m_ipv4, base->m_ipv6});
                if (!starts_with_windows_drive_letter(from_pointer()) && !base->m_path.empty() &&
                    is_normalized_windows_drive_letter(base->m_path[0])) {
                    url.m_path.push_back(base->m_path[0]);
                }
            }
            state = State::path;
            --pointer;
        }
        break;

    case State::file_host:
        if (ch == END || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
            --pointer;
            // buffer is left full in this case, so the path state goes on with "C:" as its first
            // segment.
            if (is_windows_drive_letter(buffer)) {
                // "file://C:/x": the drive letter is the first path segment, not a host.
                state = State::path;
            } else if (buffer.empty()) {
                set_empty_host();
                state = State::path_start;
            } else {
                auto host = ORVIA_TRY(parse_host(buffer, false));
                if (host.type == HostType::domain && host.text == "localhost") set_empty_host();
                else set_host(std::move(host));
                buffer.clear();
                state = State::path_start;
            }
        } else {
            buffer.push_back(static_cast<char>(ch));
        }
        break;

    case State::path_start:
        if (special()) {
            state = State::path;
            if (ch != '/' && ch != '\\') --pointer;
        } else if (ch == '?') {
            url.m_query = "";
            state = State::query;
        } else if (ch == '#') {
            url.m_fragment = "";
            state = State::fragment;
        } else if (ch != END) {
            state = State::path;
            if (ch != '/') --pointer;
        }
        break;

    case State::path:
        if (ch == END || ch == '/' || (special() && ch == '\\') || ch == '?' || ch == '#') {
            bool slash = ch == '/' || (special() && ch == '\\');
            if (is_double_dot_segment(buffer)) {
                shorten_path();
                // A dot segment at the end leaves an empty one so that the trailing slash
                // survives: "/a/b/.." pops b and ends as "/a/", while "/a/b/../c" adds nothing
                // here and becomes "/a/c".
                if (!slash) url.m_path.emplace_back();
            } else if (is_single_dot_segment(buffer)) {
                if (!slash) url.m_path.emplace_back();
            } else {
                // The first segment of a file path has "C|" rewritten as "C:", the form that
                // shorten_path recognises.
                if (url.m_scheme == "file" && url.m_path.empty() && is_windows_drive_letter(buffer))
                    buffer[1] = ':';
                url.m_path.push_back(buffer);
            }
            buffer.clear();
            if (ch == '?') {
                url.m_query = "";
                state = State::query;
            } else if (ch == '#') {
                url.m_fragment = "";
                state = State::fragment;
            }
        } else {
            append_percent_encoded(buffer, static_cast<char>(ch), EncodeSet::path);
        }
        break;

    case State::opaque_path:
        if (ch == '?') {
            url.m_query = "";
            state = State::query;
        } else if (ch == '#') {
            url.m_fragment = "";
            state = State::fragment;
        } else if (ch != END) {
            // An opaque path is not split on slashes, and dots in it have no special meaning.
            append_percent_encoded(url.m_opaque_path, static_cast<char>(ch), EncodeSet::c0_control);
        }
        break;

    case State::query:
        if (ch == '#' || ch == END) {
            // m_query holds a value here because each way into this state sets it to "" first. The
            // text is buffered to its end and encoded in one call, with a set that depends on the
            // scheme.
            append_percent_encoded(*url.m_query, buffer,
                                   special() ? EncodeSet::special_query : EncodeSet::query);
            buffer.clear();
            if (ch == '#') {
                url.m_fragment = "";
                state = State::fragment;
            }
        } else {
            buffer.push_back(static_cast<char>(ch));
        }
        break;

    case State::fragment:
        // Every way in has set m_fragment. A further '#' is plain content, as this state runs to
        // the end of the input.
        if (ch != END) append_percent_encoded(*url.m_fragment, static_cast<char>(ch), EncodeSet::fragment);
        break;
    }
    return {};
}

}  // namespace detail

// base may be null; input without a scheme then fails.
Result<Url> parse(std::string_view input, const Url* base) {
    detail::UrlParser parser(preprocess(input), base);
    return parser.run();
}

}  // namespace orvia::url
