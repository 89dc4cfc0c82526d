/*
 * Prepares libcurl handles and request headers and words errors and URLs for people to read. A
 * caller takes a handle from make_easy and attaches the list from header_list, which must stay
 * alive until the transfer is over because libcurl does not copy it.
 */
#include "plugins/misc/curl_easy.hpp"

#include "platform/text/escape.hpp"
#include "platform/text/http_status.hpp"

#include <fmt/format.h>

#include <mutex>

namespace orvia::misc::net {

namespace {
constexpr std::size_t MAX_HEADERS = 100;
constexpr std::size_t MAX_HEADER_BYTES = 8192;
}  // namespace

Easy make_easy() {
    // Global setup has to finish before a handle is made; call_once makes threads that arrive
    // together wait for the one running it.
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Easy curl(curl_easy_init());
    if (!curl) return curl;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Without this, libcurl may use signals for timeouts, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Keeps a proxy's reply to CONNECT out of the header callbacks, so they see the server's own
    // headers.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    return curl;
}

Result<HeaderList> header_list(const std::map<std::string, std::string>& headers) {
    if (headers.size() > MAX_HEADERS) return fail(fmt::format("too many headers (at most {})", MAX_HEADERS));
    HeaderList list;
    for (const auto& [name, value] : headers) {
        if (!text::is_header_name(name)) return fail("invalid header name " + text::quote_path(name));
        if (!text::is_header_value(value)) return fail("invalid value for header " + name);
        if (name.size() + value.size() > MAX_HEADER_BYTES)
            return fail(fmt::format("header {} is longer than {} bytes", name, MAX_HEADER_BYTES));
        // "Name:" alone would remove a header of libcurl's own; "Name;" sends it empty.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // libcurl copies the line and returns the head of the list. On failure it returns null and
        // leaves the old list alone, so `list` still owns and frees it.
        curl_slist* appended = curl_slist_append(list.get(), line.c_str());
        if (!appended) return fail("out of memory");
        (void)list.release();
        // The head is usually the same pointer as before; without the release above, reset would
        // free the list it is about to hold.
        list.reset(appended);
    }
    // An empty map gives a null list, which is a success and not an error.
    return list;
}

std::string error_text(CURLcode code, const char* detail) {
    if (detail && *detail) {
        std::string text(detail);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    return curl_easy_strerror(code);
}

std::string url_for_log(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto authority = scheme_end + 3;
    const auto path = url.find('/', authority);
    // The search stops at the first '/' after the authority, so an '@' in the path stays; the last
    // '@' counts, since a password may hold one itself.
    const auto at = url.substr(authority, path == std::string_view::npos ? std::string_view::npos : path - authority).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

}  // namespace orvia::misc::net
