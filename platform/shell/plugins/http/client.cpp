#include "platform/shell/plugins/http/client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "platform/shell/plugins/support/scope.hpp"

namespace orvia::shell::http {
namespace {

struct Address {
    std::string scheme, host, port, path;
};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<Address> parse_address(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags = 0) -> std::string {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || !value) return "";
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
        parts.port = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
    }
    parts.host = lower(rest);
    return parts;
}

bool pattern_admits(const std::string& pattern, const Address& address) {
    auto parts = parse_pattern(pattern);
    return parts && parts->scheme == address.scheme && stock::glob_match(parts->host, address.host) &&
           stock::glob_match(parts->port, address.port) && stock::glob_match(parts->path, address.path);
}

bool header_text_is_clean(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

struct Transfer {
    FetchResponse response;
    std::string location;
    const std::atomic<bool>* cancelled = nullptr;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->response.body.append(data, size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a 100 Continue): start its headers afresh.
        transfer->response.headers.clear();
        auto first = line.find(' ');
        auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
        transfer->response.status_text = second == std::string::npos ? "" : line.substr(second + 1);
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        transfer->response.headers.emplace_back(line.substr(0, colon), value);
    }
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<Transfer> one_hop(const FetchRequest& request, const std::string& url, const std::atomic<bool>& cancelled) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("the HTTP client could not be created");
    Transfer transfer;
    transfer.cancelled = &cancelled;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    for (const auto& [name, value] : request.headers)
        headers.reset(curl_slist_append(headers.release(), fmt::format("{}: {}", name, value).c_str()));

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.connect_timeout)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_ABORTED_BY_CALLBACK) return fail("the request was cancelled");
    if (code != CURLE_OK) return fail(fmt::format("error sending request for url ({}): {}", url, curl_easy_strerror(code)));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    char* redirect = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) transfer.location = redirect;
    transfer.response.url = url;
    return transfer;
}

}  // namespace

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

std::string not_allowed_text(const std::string& url) { return fmt::format("url not allowed on the configured scope: {}", url); }

Result<FetchResponse> perform(const FetchRequest& request, const UrlScope& scope, const std::atomic<bool>& cancelled) {
    init_curl_once();
    for (const auto& [name, value] : request.headers)
        if (name.empty() || !header_text_is_clean(name) || !header_text_is_clean(value))
            return fail("invalid header: names and values may not hold line breaks or NUL bytes");
    if (!header_text_is_clean(request.method) || request.method.empty()) return fail("invalid HTTP method");

    FetchRequest hop = request;
    for (unsigned redirects = 0;; ++redirects) {
        if (!scope.admits(hop.url)) return fail(not_allowed_text(hop.url));
        Transfer transfer = ORVIA_TRY(one_hop(hop, hop.url, cancelled));
        const long status = transfer.response.status;
        const bool redirected = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!redirected || transfer.location.empty()) return std::move(transfer.response);
        if (redirects >= request.max_redirections) return fail(fmt::format("too many redirects ({})", redirects + 1));
        // 301-303 turn into a GET without a body; 307 and 308 repeat the request as it was.
        if (status <= 303 && hop.method != "HEAD") {
            hop.method = "GET";
            hop.body.reset();
        }
        // Credentials go only to the host they were meant for.
        auto from = parse_address(hop.url);
        auto to = parse_address(transfer.location);
        if (!from || !to || from->host != to->host || from->port != to->port || from->scheme != to->scheme)
            std::erase_if(hop.headers, [](const auto& header) {
                const std::string name = lower(header.first);
                return name == "authorization" || name == "cookie" || name == "proxy-authorization";
            });
        hop.url = transfer.location;
    }
}

}  // namespace orvia::shell::http
