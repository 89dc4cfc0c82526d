/*
 * Runs one HTTP transfer on a libcurl handle and turns the outcome into a Response. perform
 * refuses a bad URL, method or header before it touches the handle, then sets the options and
 * blocks in curl_easy_perform. Meanwhile libcurl calls on_header, on_body and on_progress with one
 * Transfer on perform's stack. They feed the sink, or end the transfer by returning an error value
 * and setting a flag, from which perform chooses the Failure. A Share lends its mutexes to libcurl
 * so that several handles can use the same caches.
 */
#include "platform/curl/client.hpp"

#include "platform/curl/http_status.hpp"

#include <cctype>
#include <memory>

namespace orvia::curl {

namespace {

// Every transfer, its redirects included, speaks only these.
constexpr const char* PROTOCOLS = "http,https";

// curl_global_init must finish before a handle or share is made; call_once lets several threads
// arrive here together.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

bool append(HeaderList& list, const std::string& line) {
    curl_slist* appended = curl_slist_append(list.get(), line.c_str());
    if (!appended) return false;
    (void)list.release();
    // The release above is needed because libcurl returns the same first node for a list that is
    // not empty: a reset alone would free the nodes just extended.
    list.reset(appended);
    return true;
}

// What a transfer's callbacks share.
struct Transfer {
    const Options* options = nullptr;
    const Sink* sink = nullptr;
    Response* response = nullptr;
    HeadReader reader;
    bool stopped = false;
    bool too_large = false;
    bool cancelled = false;
};

// The head is complete: interim and followed heads are passed over, the final one goes to the sink.
bool head_ended(Transfer& transfer) {
    const Head& head = transfer.reader.head();
    Response& response = *transfer.response;
    if (head.interim()) return true;
    if (head.code() >= 200) response.answered = true;
    // libcurl follows it (or fails the transfer when the hop is not allowed).
    const auto location = head.field("Location");
    // While following, a 302 with a Location leaves final_head false, so its body is dropped and
    // the next head is read. A 302 without one goes to the sink as final.
    if (transfer.options->follow_redirects && head.code() >= 300 && head.code() <= 399 && location && !location->empty())
        return true;
    response.final_head = true;
    if (transfer.sink->on_head && !transfer.sink->on_head(head)) {
        transfer.stopped = true;
        return false;
    }
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* pointer) {
    auto& transfer = *static_cast<Transfer*>(pointer);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    // After the final head, libcurl hands trailer lines to this same callback. A line that is not
    // a field is skipped but still reported as consumed.
    if (transfer.response->final_head) {
        if (auto field = parse_field_line(line)) transfer.response->trailers.push_back(std::move(*field));
        return length;
    }
    // Returning a count other than `length` makes libcurl fail the transfer, which is how a
    // refusing sink stops it before the body.
    if (transfer.reader.read(line) == HeadReader::Step::End && !head_ended(transfer)) return 0;
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* pointer) {
    auto& transfer = *static_cast<Transfer*>(pointer);
    const std::size_t length = size * count;
    Response& response = *transfer.response;
    if (!response.final_head) return length;  // the body of a response that is not the final one
    // Checked before the chunk is counted or delivered: with a bound of 10 and 8 bytes received, a
    // chunk of 3 gives 11 and none of it reaches the caller, while a chunk of 2 gives exactly 10
    // and passes.
    if (transfer.options->max_body_bytes && response.body_bytes + length > *transfer.options->max_body_bytes) {
        transfer.too_large = true;
        return 0;  // libcurl ends the transfer
    }
    response.body_bytes += length;
    if (!transfer.sink->on_body) {
        response.body.append(data, length);
        return length;
    }
    if (!transfer.sink->on_body(std::string_view(data, length))) {
        transfer.stopped = true;
        return 0;
    }
    return length;
}

// Installed only when Options::cancelled is set, so that pointer is not null here. A result other
// than 0 makes libcurl end with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* pointer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(pointer);
    if (!transfer.options->cancelled->load()) return 0;
    transfer.cancelled = true;
    return 1;
}

// The word libcurl puts on the request line by itself for this set-up.
std::string_view own_method(const Request& request) {
    if (request.method == "HEAD") return "HEAD";
    // A PUT with a body gives POST here, which differs from its method, so perform names PUT
    // through CURLOPT_CUSTOMREQUEST. A POST with a body matches and is left to libcurl.
    if (request.body || !request.form.empty()) return "POST";
    return "GET";
}

Response failed(Response response, Failure failure) {
    response.failure = failure;
    return response;
}

}  // namespace

// ---- headers ----

std::optional<HeaderFault> check_header(std::string_view name, std::string_view value, const HeaderLimits& limits) {
    using Kind = HeaderFault::Kind;
    if (!is_header_name(name)) return HeaderFault{Kind::InvalidName, std::string(name)};
    if (!is_header_value(value)) return HeaderFault{Kind::InvalidValue, std::string(name)};
    // The colon and space are not counted: "Accept" with "text/html" is 6 + 9 = 15 bytes, which
    // passes a limit of 15 and fails one of 14.
    if (name.size() + value.size() > limits.bytes) return HeaderFault{Kind::TooLong, std::string(name), limits.bytes};
    return std::nullopt;
}

std::optional<HeaderFault> check_headers(const Headers& headers, const HeaderLimits& limits) {
    if (headers.size() > limits.count) return HeaderFault{HeaderFault::Kind::TooMany, {}, limits.count};
    for (const auto& [name, value] : headers)
        if (auto fault = check_header(name, value, limits)) return fault;
    return std::nullopt;
}

bool is_method(std::string_view method) noexcept { return is_header_name(method); }

// ---- the response ----

std::string Response::error_text() const {
    std::string text = detail;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? code_text() : text;
}

std::string Response::code_text() const { return curl_easy_strerror(code); }

// ---- the share ----

std::unique_ptr<Share> Share::create() {
    global_init_once();
    // The object comes first because its address is the callbacks' user data. An early return
    // below lets the destructor release the share.
    std::unique_ptr<Share> share(new Share());
    share->m_share = curl_share_init();
    if (!share->m_share) return nullptr;
    curl_share_setopt(share->m_share, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share->m_share, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share->m_share, CURLSHOPT_USERDATA, share.get());
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
        if (curl_share_setopt(share->m_share, CURLSHOPT_SHARE, data) != CURLSHE_OK) return nullptr;
    return share;
}

// This body runs before m_locks is destroyed, as it must, because curl_share_cleanup itself calls
// the lock callbacks.
Share::~Share() {
    if (m_share) curl_share_cleanup(m_share);
}

void Share::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // Each kind of data has its own mutex, and unlock must compute the same index. The access type
    // is ignored, so readers exclude each other too.
    static_cast<Share*>(self)->m_locks[static_cast<std::size_t>(data) % LOCKS].lock();
}

void Share::unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->m_locks[static_cast<std::size_t>(data) % LOCKS].unlock();
}

// ---- the client ----

Client::Client() {
    global_init_once();
    m_easy = curl_easy_init();
}

Client::~Client() {
    if (m_easy) curl_easy_cleanup(m_easy);
}

Client::Client(Client&& other) noexcept
    : m_easy(std::exchange(other.m_easy, nullptr)), m_used(std::exchange(other.m_used, false)) {}

Client& Client::operator=(Client&& other) noexcept {
    // Without this test a self-assignment would close the handle and then keep its freed pointer.
    if (this != &other) {
        if (m_easy) curl_easy_cleanup(m_easy);
        m_easy = std::exchange(other.m_easy, nullptr);
        m_used = std::exchange(other.m_used, false);
    }
    return *this;
}

Response Client::perform(const Request& request, const Options& options, const Sink& sink) {
    Response response;
    if (!m_easy) return failed(std::move(response), Failure::Setup);
    // c_str() would end the URL at the NUL, and libcurl would request a shorter address than the
    // caller gave.
    if (request.url.find('\0') != std::string::npos) return failed(std::move(response), Failure::InvalidUrl);
    // Names under "invalid" never resolve (RFC 6761): answered at once, without asking a
    // resolver (the development builds' update host is one).
    if (auto host = reserved_invalid_host(request.url)) {
        response.code = CURLE_COULDNT_RESOLVE_HOST;
        response.detail = "Could not resolve host: " + *host;
        return failed(std::move(response), Failure::Transport);
    }
    if (!is_method(request.method)) return failed(std::move(response), Failure::InvalidMethod);
    if (auto fault = check_headers(request.headers, options.header_limits)) {
        response.header_fault = std::move(fault);
        return failed(std::move(response), Failure::Header);
    }
    HeaderList headers;
    // libcurl reads "Name:" with nothing after it as an order to leave its own header out.
    // check_headers does not see these names, so they are checked here.
    for (const auto& name : request.without_headers) {
        if (!is_header_name(name)) {
            response.header_fault = HeaderFault{HeaderFault::Kind::InvalidName, name};
            return failed(std::move(response), Failure::Header);
        }
        if (!append(headers, name + ":")) return failed(std::move(response), Failure::OutOfMemory);
    }
    for (const auto& [name, value] : request.headers) {
        // "Name:" alone would remove a header of libcurl's own; "Name;" sends it empty.
        if (!append(headers, value.empty() ? name + ";" : name + ": " + value))
            return failed(std::move(response), Failure::OutOfMemory);
    }

    // A handle used before starts from libcurl's defaults again (its connections stay).
    if (m_used) curl_easy_reset(m_easy);
    // Set before the options, so that the next call clears the settings even when this one fails
    // half-way.
    m_used = true;
    CURL* c = m_easy;

    // libcurl keeps pointers to the form and the header list, so both must live until the transfer
    // ends.
    Mime form;
    if (!request.form.empty()) {
        form.reset(curl_mime_init(c));
        for (std::size_t i = 0; i < request.form.size(); ++i) {
            const FormPart& part = request.form[i];
            curl_mimepart* added = form ? curl_mime_addpart(form.get()) : nullptr;
            const bool built = added && curl_mime_name(added, part.name.c_str()) == CURLE_OK &&
                               curl_mime_data(added, part.data.data(), part.data.size()) == CURLE_OK &&
                               (!part.file_name || curl_mime_filename(added, part.file_name->c_str()) == CURLE_OK) &&
                               (!part.type || curl_mime_type(added, part.type->c_str()) == CURLE_OK);
            if (!built) {
                response.form_part = i;
                return failed(std::move(response), Failure::Form);
            }
        }
    }

    // The policy first: a handle that does not take it makes no request.
    const char* protocols = options.https_only ? "https" : PROTOCOLS;
    // NOSIGNAL keeps libcurl from using signals for time-outs, which matters in a program with
    // threads. SUPPRESS_CONNECT_HEADERS keeps a proxy's answer to CONNECT out of on_header, where
    // its 200 would be taken for the final head.
    const bool policy = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
                        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
                        (!options.ca_file || curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK) &&
                        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L) == CURLE_OK &&
                        curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS) == CURLE_OK &&
                        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
    if (!policy) return failed(std::move(response), Failure::Setup);
    // A URL libcurl does not take fails the transfer with its own words.
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());

    // The method: libcurl's own word for what is set, or the one named.
    if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (request.body) {
        // libcurl does not copy these bytes; they belong to `request`, which outlives the blocking
        // call. The size is passed because a body may hold NUL bytes. An empty body still makes a
        // POST.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (form) {
        curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
    } else if (request.method != "HEAD") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    if (request.method != own_method(request)) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const Timeouts& timeouts = options.timeouts;
    if (timeouts.connect) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect->count()));
    if (timeouts.total) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total->count()));
    // The transfer fails after staying below the speed for the whole time. With a time of 0, the
    // default in LowSpeed, libcurl makes no such check.
    if (timeouts.low_speed) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, timeouts.low_speed->bytes_per_second);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.low_speed->time.count()));
    }
    if (options.buffer_size) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, *options.buffer_size);
    // The handle stays attached after this call, through curl_easy_reset too, so the Share must
    // still exist when the handle is closed.
    if (options.share) curl_easy_setopt(c, CURLOPT_SHARE, options.share->get());

    Transfer transfer;
    transfer.options = &options;
    transfer.sink = &sink;
    transfer.response = &response;
    std::array<char, CURL_ERROR_SIZE> detail{};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail.data());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    if (options.cancelled) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
        // libcurl does not call the progress callback while NOPROGRESS is at its default of 1.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    response.code = curl_easy_perform(c);
    response.detail = detail.data();
    char* redirect = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) response.redirect_url = redirect;
    // The buffer ends with this call; libcurl may still report while it closes the handle.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    response.head = transfer.reader.take();

    // The flags come first because a refusal by on_header or on_body arrives as a plain
    // CURLE_WRITE_ERROR, which would read as Transport. Cancelled also needs the matching code, so
    // a transfer that ended otherwise keeps its own result.
    if (transfer.stopped) response.failure = Failure::Stopped;
    else if (transfer.too_large) response.failure = Failure::BodyTooLarge;
    else if (transfer.cancelled && response.code == CURLE_ABORTED_BY_CALLBACK) response.failure = Failure::Cancelled;
    else if (response.code != CURLE_OK) response.failure = Failure::Transport;
    return response;
}

// ---- reserved names ----

std::optional<std::string> reserved_invalid_host(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) return std::nullopt;  // an IPv6 address
    std::string host(authority.substr(0, authority.find(':')));
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view name = host;
    if (name.ends_with('.')) name.remove_suffix(1);
    // The dot in ".invalid" keeps out a name such as "notinvalid".
    if (name == "invalid" || name.ends_with(".invalid")) return std::string(authority.substr(0, authority.find(':')));
    return std::nullopt;
}

// ---- logging ----

std::string url_for_log(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto authority = scheme_end + 3;
    const auto path = url.find('/', authority);
    const auto at = url.substr(authority, path == std::string_view::npos ? std::string_view::npos : path - authority).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

}  // namespace orvia::curl
