#pragma once
// What the plugin's network commands (downloads, the online probe, analytics) share of libcurl:
// a handle that speaks only http and https, redirects included, and request headers checked
// before they reach the wire.

#include "platform/base/result.hpp"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <string>

namespace orvia::misc::net {

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;

// A fresh handle: http and https only (a redirect to any other scheme fails), up to 10
// redirects, no signals. Null when libcurl cannot make one.
Easy make_easy();

// The request headers as libcurl takes them. A name that is not a token, or a value holding a
// control character (CR, LF, NUL), fails with "invalid header ...". At most 100 headers of at
// most 8 KiB each.
Result<HeaderList> header_list(const std::map<std::string, std::string>& headers);

// libcurl's words for a failed transfer: its detailed message when it left one, else the
// code's text.
std::string error_text(CURLcode code, const char* detail);

// The URL as a log line may show it: without user name, password, query and fragment, which
// may carry credentials (presigned tokens, API secrets).
std::string url_for_log(std::string_view url);

}  // namespace orvia::misc::net
