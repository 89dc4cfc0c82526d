/*
 * Sends an HTTP request and follows its redirects by hand, so that every address on the way is
 * checked against a UrlScope before it is contacted. perform runs the loop: UrlScope::admits
 * judges the current URL, one_hop sends a single request through curl::Client, and the answer is
 * either returned or supplies the next URL. Addresses and scope patterns are both broken into an
 * Address, so they are compared part by part and not as raw text.
 */
#include "platform/shell/plugins/http/client.hpp"

#include <cctype>
#include <fmt/format.h>
#include <memory>

#include "platform/curl/client.hpp"
#include "platform/shell/plugins/support/scope.hpp"

namespace orvia::shell::http {
namespace {

// Holds either a real address or a pattern; in a pattern host, port and path are globs.
struct Address {
    std::string scheme, host, port, path;
};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// With flags 0 libcurl refuses a URL that has no scheme, so text like "host/path" gives no
// address. Scheme and host are lowered to compare without letter case; the path keeps its case.
std::optional<Address> parse_address(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags = 0) -> std::string {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || !value) return "";
        // Copied before curl_free, because libcurl allocated the string and the caller must
        // release it.
        std::string text(value);
        curl_free(value);
        return text;
    };
    Address address{lower(part(CURLUPART_SCHEME)), lower(part(CURLUPART_HOST)),
                    part(CURLUPART_PORT, CURLU_DEFAULT_PORT), part(CURLUPART_PATH)};
    if (address.host.empty()) return std::nullopt;
    return address;
}

// "scheme://host[:port][/path]"; the host may be a glob, "**" any host.
std::optional<Address> parse_pattern(const std::string& pattern) {
    const auto separator = pattern.find("://");
    if (separator == std::string::npos) return std::nullopt;
    Address parts{lower(pattern.substr(0, separator)), "", "*", "*"};
    std::string rest = pattern.substr(separator + 3);
    if (auto slash = rest.find('/'); slash != std::string::npos) {
        parts.path = rest.substr(slash);
        rest = rest.substr(0, slash);
    }
    // A port only after the last ":" outside an IPv6 literal.
    if (auto colon = rest.rfind(':'); colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
        // In "[::1]:8080" no "]" follows the last colon, so the port is "8080"; in "[::1]" one
        // does, and the colon belongs to the address.
        parts.port = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
    }
    parts.host = lower(rest);
    return parts;
}

// All four parts must agree. A pattern without "://" cannot be parsed and matches nothing, whether
// it stands in allow or deny.
bool pattern_admits(const std::string& pattern, const Address& address) {
    auto parts = parse_pattern(pattern);
    return parts && parts->scheme == address.scheme && stock::glob_match(parts->host, address.host) &&
           stock::glob_match(parts->port, address.port) && stock::glob_match(parts->path, address.path);
}

constexpr const char* INVALID_HEADER = "invalid header: names and values may not hold line breaks or NUL bytes";

struct Hop {
    FetchResponse response;
    std::string location;  // a redirect's target, not followed
};

// One request to one address: the client's rules, its redirects left to the caller.
Result<Hop> one_hop(const FetchRequest& request, const std::string& url, const std::atomic<bool>& cancelled) {
    curl::Client client;
    if (!client) return fail("the HTTP client could not be created");
    curl::Options options;
    // curl must not follow redirects itself: it would contact the target before perform has
    // checked it against the scope.
    options.follow_redirects = false;
    options.timeouts.connect = request.connect_timeout;
    options.cancelled = &cancelled;
    options.max_body_bytes = request.max_body_bytes;
    curl::Response answer = client.perform({request.method, url, request.headers, request.body}, options);
    switch (answer.failure) {
        case curl::Failure::None: break;
        case curl::Failure::Cancelled: return fail("the request was cancelled");
        case curl::Failure::Setup: return fail("the HTTP client could not be created");
        case curl::Failure::Header: return fail(INVALID_HEADER);
        case curl::Failure::BodyTooLarge: return fail(body_too_large_text(request.max_body_bytes));
        case curl::Failure::InvalidMethod: return fail("invalid HTTP method");
        case curl::Failure::InvalidUrl:
            return fail(fmt::format("error sending request for url ({}): the URL holds a NUL byte", url));
        case curl::Failure::OutOfMemory: return fail(fmt::format("error sending request for url ({}): out of memory", url));
        default: return fail(fmt::format("error sending request for url ({}): {}", url, answer.code_text()));
    }
    Hop hop;
    hop.response.status = answer.head.code();
    hop.response.status_text = answer.head.status.reason;
    hop.response.url = url;
    hop.response.headers = std::move(answer.head.fields);
    // Trailers are appended to the headers, so a caller sees a single list with the trailers last.
    for (auto& trailer : answer.trailers) hop.response.headers.push_back(std::move(trailer));
    hop.response.body = std::move(answer.body);
    hop.location = std::move(answer.redirect_url);
    return hop;
}

}  // namespace

// A deny match outweighs any allow match, and an address that no pattern names is refused, so an
// empty allow list admits nothing. Schemes other than http and https are refused before the
// patterns are looked at.
bool UrlScope::admits(const std::string& url) const {
    auto address = parse_address(url);
    if (!address || (address->scheme != "http" && address->scheme != "https")) return false;
    for (const std::string& pattern : deny)
        if (pattern_admits(pattern, *address)) return false;
    for (const std::string& pattern : allow)
        if (pattern_admits(pattern, *address)) return true;
    return false;
}

UrlScope granted_fetch_scope() { return {{"http://localhost:*", "http://127.0.0.1:*", "https://**"}, {}}; }

std::string body_too_large_text(std::uint64_t bound) {
    return fmt::format("response body too large: more than {} bytes", bound);
}

std::string not_allowed_text(const std::string& url) { return fmt::format("url not allowed on the configured scope: {}", url); }

Result<FetchResponse> perform(const FetchRequest& request, const UrlScope& scope, const std::atomic<bool>& cancelled) {
    // Headers and method are checked once up front, so a malformed request fails before the scope
    // is consulted or anything is sent.
    if (curl::check_headers(request.headers)) return fail(INVALID_HEADER);
    if (!curl::is_method(request.method)) return fail("invalid HTTP method");

    // A working copy that changes from hop to hop; the limit on redirects is still read from the
    // caller's request.
    FetchRequest hop = request;
    for (unsigned redirects = 0;; ++redirects) {
        // Runs for the first URL and again for each redirect target, so an admitted host cannot
        // lead the request to one outside the scope.
        if (!scope.admits(hop.url)) return fail(not_allowed_text(hop.url));
        Hop answer = ORVIA_TRY(one_hop(hop, hop.url, cancelled));
        const long status = answer.response.status;
        const bool redirected = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // A redirect status without a target cannot be followed and is handed back as an ordinary
        // response, as is any other status, such as 304 or 404.
        if (!redirected || answer.location.empty()) return std::move(answer.response);
        // With max_redirections 2, two redirects are followed and the third fails as "too many
        // redirects (3)"; with 0 the first one already fails.
        if (redirects >= request.max_redirections) return fail(fmt::format("too many redirects ({})", redirects + 1));
        // 301-303 turn into a GET without a body; 307 and 308 repeat the request as it was.
        if (status <= 303 && hop.method != "HEAD") {
            // HEAD is exempt above, because turning it into GET would fetch a body the caller did
            // not ask for.
            hop.method = "GET";
            hop.body.reset();
        }
        // Credentials go only to the host they were meant for.
        auto from = parse_address(hop.url);
        // Scheme and port count as well as the host, so going from https to http on the same host
        // also drops the credentials. Headers erased from hop stay erased, even if a later
        // redirect leads back to the first host.
        auto to = parse_address(answer.location);
        if (!from || !to || from->host != to->host || from->port != to->port || from->scheme != to->scheme)
            std::erase_if(hop.headers, [](const auto& header) {
                // Header names are case-insensitive, so they are lowered before being compared.
                const std::string name = lower(header.first);
                return name == "authorization" || name == "cookie" || name == "proxy-authorization";
            });
        hop.url = answer.location;
    }
}

}  // namespace orvia::shell::http
