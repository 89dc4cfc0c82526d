#pragma once
// The program's one HTTP(S) client for requests that leave it: every outgoing request is made
// here, so the rules below hold for all of them.
//
// - Only http and https, for the request and for every redirect (at most MAX_REDIRECTS of
//   them); any other scheme fails the transfer with libcurl's CURLE_UNSUPPORTED_PROTOCOL.
// - Request headers are checked before anything is sent: a name must be a token, a value must
//   hold no control character but the tab (so no CR, LF or NUL). The caller's limits on their
//   number and size apply too. A URL holding a NUL byte is refused.
// - The response head is read by the one parser of response_head.hpp; the caller sees the head
//   of the final response (interim 1xx heads and followed redirects are skipped).
// - A response body is bounded when the caller gives a bound, whether collected or streamed.
// - Time-outs (connect, whole transfer, low speed) are the caller's options.
//
// The caller turns a Response's failure into its own words (see README.md).
//
//   curl::Client client;
//   if (!client) return fail("the HTTP client could not be created");
//   curl::Options options;
//   options.timeouts.total = 5s;
//   options.max_body_bytes = 1 << 20;
//   curl::Response response = client.perform({"GET", url}, options);
//   if (response.failure != curl::Failure::None) return fail(response.error_text());

#include "platform/curl/lazy_curl.hpp"
#include "platform/curl/response_head.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvia::curl {

// Request headers, sent in this order.
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr long MAX_REDIRECTS = 10;

// ---- request headers ----

struct HeaderLimits {
    std::size_t count = std::numeric_limits<std::size_t>::max();  // headers at most
    std::size_t bytes = std::numeric_limits<std::size_t>::max();  // name and value together
};

struct HeaderFault {
    enum class Kind { TooMany, InvalidName, InvalidValue, TooLong };
    Kind kind;
    std::string name;       // the header at fault (empty for TooMany)
    std::size_t limit = 0;  // the limit passed (TooMany, TooLong)
    bool operator==(const HeaderFault&) const = default;
};

// The first fault of one header: its name, then its value, then its size.
std::optional<HeaderFault> check_header(std::string_view name, std::string_view value, const HeaderLimits& limits = {});
// The first fault of a list: their number, then each header in order.
std::optional<HeaderFault> check_headers(const Headers& headers, const HeaderLimits& limits = {});

// A request method is a token ("GET", "PROPFIND").
bool is_method(std::string_view method) noexcept;

// ---- the request ----

// One part of a multipart form (CURLOPT_MIMEPOST); its data is copied when the form is built.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> type;
};

struct Request {
    // "GET" (no body), "HEAD" and "POST" (with a body or a form) are libcurl's own requests;
    // any other word, or one of these with another body, is sent as the method named.
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;  // sent as it stands (CURLOPT_POSTFIELDS)
    std::vector<FormPart> form;       // a multipart form instead of a body, when not empty
    // Headers libcurl would add by itself that are left out ("Expect").
    std::vector<std::string> without_headers;
};

struct LowSpeed {
    long bytes_per_second = 1;
    std::chrono::seconds time{0};  // fails when slower than that for this long
};

struct Timeouts {
    std::optional<std::chrono::milliseconds> connect;  // until the connection is made
    std::optional<std::chrono::milliseconds> total;    // the whole transfer
    std::optional<LowSpeed> low_speed;
};

class Share;

struct Options {
    Timeouts timeouts;
    // libcurl follows redirects (MAX_REDIRECTS, http and https only); when false a redirect is
    // the final response and its Location is in Response::redirect_url.
    bool follow_redirects = true;
    HeaderLimits header_limits;
    // The final response's body may be this long at most; a longer one fails the transfer as
    // soon as it passes the bound (Failure::BodyTooLarge).
    std::optional<std::uint64_t> max_body_bytes;
    std::optional<long> buffer_size;  // CURLOPT_BUFFERSIZE: bytes handed over at most at a time
    // https alone for the request and every redirect (an http address or redirect fails with
    // CURLE_UNSUPPORTED_PROTOCOL).
    bool https_only = false;
    // The certificate authorities to trust instead of the system's (CURLOPT_CAINFO): for a test's
    // own authority; nothing reads it from the environment or a setting.
    std::optional<std::string> ca_file;
    // Connections, DNS answers and TLS sessions shared with other transfers; the Share must
    // outlive the Client.
    Share* share = nullptr;
    const std::atomic<bool>* cancelled = nullptr;  // the transfer ends soon after it turns true
};

// Where the final response goes. Without on_body the body is collected in Response::body.
struct Sink {
    // The final response's head is complete; false stops the transfer before its body.
    std::function<bool(const Head&)> on_head;
    // Bytes of the final response's body as they arrive; false stops the transfer.
    std::function<bool(std::string_view)> on_body;
};

// ---- the response ----

enum class Failure {
    None,
    Setup,         // libcurl could not take the request's set-up (no handle, a policy it refused)
    InvalidUrl,    // the URL holds a NUL byte
    InvalidMethod, // the method is not a token
    Header,        // Response::header_fault says which header and why
    OutOfMemory,   // the header list could not be built
    Form,          // Response::form_part could not be built
    Transport,     // libcurl failed the transfer: Response::code and error_text()
    BodyTooLarge,  // the body passed Options::max_body_bytes
    Stopped,       // the sink stopped the transfer
    Cancelled,     // Options::cancelled turned true
};

struct Response {
    Failure failure = Failure::None;
    CURLcode code = CURLE_OK;  // libcurl's result of the transfer
    std::string detail;        // libcurl's own message of the failure, when it left one
    std::optional<HeaderFault> header_fault;
    std::size_t form_part = 0;

    // The head being read when the transfer ended: the final response's once final_head is
    // true. Its status is that of the last status line read, complete or not.
    Head head;
    bool final_head = false;  // the final response's head is complete (any body followed it)
    bool answered = false;    // a complete head with a status of 200 or more came (a redirect or the final one)
    Fields trailers;          // header fields after the final response's body
    std::string body;         // without Sink::on_body
    std::uint64_t body_bytes = 0;
    std::string redirect_url;  // a redirect's Location that was not followed

    // libcurl's message: detail, else the code's text.
    std::string error_text() const;
    // The code's text alone ("Couldn't connect to server").
    std::string code_text() const;
};

// ---- the client ----

// Connections, DNS answers and TLS sessions that concurrent transfers share.
class Share {
public:
    // Null when libcurl cannot make one.
    static std::unique_ptr<Share> create();
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    CURLSH* get() const { return m_share; }

private:
    Share() = default;
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);

    static constexpr std::size_t LOCKS = CURL_LOCK_DATA_LAST;
    CURLSH* m_share = nullptr;
    std::array<std::mutex, LOCKS> m_locks;
};

// One libcurl handle; one transfer at a time. perform blocks until the transfer ends.
class Client {
public:
    Client();
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // False when libcurl could not make a handle (not installed, out of memory).
    explicit operator bool() const { return m_easy != nullptr; }

    Response perform(const Request& request, const Options& options = {}, const Sink& sink = {});

private:
    CURL* m_easy = nullptr;
    bool m_used = false;
};

// The URL as a log line may show it: without user name, password, query and fragment, which
// may carry credentials (presigned tokens, API secrets).
std::string url_for_log(std::string_view url);

// The host of a URL under the reserved top-level name "invalid" ("updates.orvia.invalid"), as
// written; none for any other URL. A request to one fails at once as unresolvable.
std::optional<std::string> reserved_invalid_host(std::string_view url);

}  // namespace orvia::curl
