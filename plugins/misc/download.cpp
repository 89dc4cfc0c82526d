#include "plugins/misc/download.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/fs/user_file.hpp"
#include "platform/json/args.hpp"
#include "platform/shell/app.hpp"
#include "platform/text/http_status.hpp"
#include "platform/text/io_error.hpp"
#include "platform/zip/create.hpp"
#include "plugins/misc/curl_easy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#ifndef ORVIA_ONLINE_PROBE_URL
#error "ORVIA_ONLINE_PROBE_URL must come from the build"
#endif

namespace orvia::misc {

namespace {

constexpr const char* TARGET = "misc::commands";

// ---- one lock per target file, while a download writes its temporary file ----

class TargetLocks {
public:
    std::shared_ptr<std::mutex> lock_for(const std::string& key) {
        std::lock_guard guard(m_mutex);
        std::erase_if(m_locks, [](const auto& entry) { return entry.second.expired(); });
        auto& slot = m_locks[key];
        auto lock = slot.lock();
        if (!lock) {
            lock = std::make_shared<std::mutex>();
            slot = lock;
        }
        return lock;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::weak_ptr<std::mutex>> m_locks;
};

TargetLocks& target_locks() {
    static TargetLocks locks;
    return locks;
}

// The folder holding `path` as written ("a/b" for "a/b/c"), or nothing for a bare name.
std::optional<std::string> parent_folder(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return std::string(parent.empty() ? "/" : parent);
}

// Two spellings of one file ("d/f", "d//f", "./d/f") get one key: the real folder and the name.
std::string target_key(const std::string& file_path) {
    const auto parent = parent_folder(file_path);
    std::string folder = parent.value_or(".");
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        folder = real;
        std::free(real);
    }
    std::string_view name = file_path;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    name = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    return folder + "/" + std::string(name);
}

// ---- the transfer ----

struct Transfer {
    const shell::IpcChannel* channel = nullptr;
    std::string temp_path;
    // The response being read (a redirect chain has several).
    long status = 0;
    bool has_location = false;
    std::uint64_t content_length = 0;
    // The final response's head was accepted and the temporary file is open.
    bool body_started = false;
    int fd = -1;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::int32_t last_reported = -1;
    // Our own reason for stopping the transfer, which wins over libcurl's.
    std::optional<std::string> failure;

    ~Transfer() {
        if (fd >= 0) ::close(fd);
    }

    void report(std::int32_t progress) { channel->send(to_json(DownloadProgress{downloaded, total, progress})); }
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

long status_of(std::string_view status_line) {
    // "HTTP/1.1 404 Not Found", "HTTP/2 200"
    const auto space = status_line.find(' ');
    if (space == std::string_view::npos || status_line.size() < space + 4) return 0;
    long code = 0;
    for (char c : status_line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
    }
    return code;
}

// The head of the final response is complete: refuse a failure status before any file exists,
// else open the temporary file and send the first message.
bool start_body(Transfer& transfer) {
    if (transfer.status < 200 || transfer.status > 299) {
        transfer.failure = "Download failed: HTTP " + text::status_text(transfer.status);
        return false;
    }
    transfer.total = transfer.content_length;
    // A FIFO or device planted at the ".temp" name must not hold the transfer at its open.
    auto temp = files::open_user_file(transfer.temp_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!temp) {
        transfer.failure = "Failed to create temp file: " + temp.error().text;
        return false;
    }
    transfer.fd = temp->release();
    transfer.body_started = true;
    transfer.report(0);
    transfer.last_reported = -1;
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* pointer) {
    auto& transfer = *static_cast<Transfer*>(pointer);
    const std::size_t length = size * count;
    if (transfer.body_started) return length;  // trailers
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        transfer.status = status_of(line);
        transfer.has_location = false;
        transfer.content_length = 0;
        return length;
    }
    if (line.empty()) {
        if (transfer.status >= 100 && transfer.status <= 199) return length;
        // libcurl follows it (or fails the transfer when the hop is not allowed).
        if (transfer.status >= 300 && transfer.status <= 399 && transfer.has_location) return length;
        return start_body(transfer) ? length : 0;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (equals_ignoring_case(name, "content-length")) transfer.content_length = content_length_value(value);
    else if (equals_ignoring_case(name, "location")) transfer.has_location = !value.empty();
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* pointer) {
    auto& transfer = *static_cast<Transfer*>(pointer);
    const std::size_t length = size * count;
    if (!transfer.body_started) return length;  // the body of a response that is not the final one
    for (std::size_t written = 0; written < length;) {
        const ssize_t n = ::write(transfer.fd, data + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            transfer.failure = std::string("Failed to write to file: ") +
                               (n == 0 ? std::string(text::WRITE_ZERO) : text::io_error_text(errno));
            return 0;
        }
        written += static_cast<std::size_t>(n);
    }
    transfer.downloaded += length;
    const std::int32_t progress = progress_percent(transfer.downloaded, transfer.total);
    if (progress != transfer.last_reported) {
        transfer.last_reported = progress;
        transfer.report(progress);
    }
    return length;
}

}  // namespace

shell::JsonValue to_json(const DownloadProgress& progress) { return json::write_value(progress); }

std::int32_t progress_percent(std::uint64_t downloaded, std::uint64_t total) {
    if (total == 0) return -1;
    const double percent = std::round(static_cast<double>(downloaded) * 100.0 / static_cast<double>(total));
    if (percent >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(percent);
}

std::uint64_t content_length_value(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

Result<std::string> download_file(const DownloadRequest& request, const shell::IpcChannel& on_progress,
                                  const DownloadOptions& options) {
    if (request.file_path.find('\0') != std::string::npos)
        return fail("Failed to create directory: " + std::string(text::NUL_IN_FILE_NAME));
    if (auto parent = parent_folder(request.file_path)) {
        auto created = zip::create_folders(*parent);
        if (!created) return fail("Failed to create directory: " + created.error().message);
    }
    auto lock = target_locks().lock_for(target_key(request.file_path));
    std::lock_guard turn(*lock);

    net::Easy curl = net::make_easy();
    if (!curl) return fail("Request failed: the HTTP client could not be created");
    if (request.url.find('\0') != std::string::npos) return fail("Request failed: the URL holds a NUL byte");
    auto headers = net::header_list(request.headers);
    if (!headers) return fail("Request failed: " + headers.error().message);

    Transfer transfer;
    transfer.channel = &on_progress;
    transfer.temp_path = request.file_path + ".temp";
    std::array<char, CURL_ERROR_SIZE> detail{};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (headers.value()) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.value().get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail.data());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // Large writes, fewer calls; libcurl hands over at most this much at a time.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024L);

    const CURLcode code = curl_easy_perform(c);
    if (transfer.failure) return fail(*transfer.failure);
    if (code != CURLE_OK) {
        const std::string why = net::error_text(code, detail.data());
        return fail((transfer.body_started ? "Download stream error: " : "Request failed: ") + why);
    }
    if (!transfer.body_started) {
        // A final response libcurl did not follow although it named a Location (304 and the like).
        if (!start_body(transfer)) return fail(*transfer.failure);
    }
    const int fd = std::exchange(transfer.fd, -1);
    if (::close(fd) != 0) return fail("Failed to flush file: " + text::io_error_text(errno));
    if (::rename(transfer.temp_path.c_str(), request.file_path.c_str()) != 0)
        return fail("Failed to rename temp file: " + text::io_error_text(errno));
    transfer.report(100);
    ORVIA_INFO(TARGET, "Download completed: {} -> {}", net::url_for_log(request.url), request.file_path);
    return request.file_path;
}

OnlineProbe default_online_probe() { return OnlineProbe{ORVIA_ONLINE_PROBE_URL}; }

bool is_online(const OnlineProbe& probe) {
    net::Easy curl = net::make_easy();
    if (!curl) return false;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, probe.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(probe.timeout.count()));
    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return code == CURLE_OK || status > 0;
}

namespace commands {

shell::asio::awaitable<Result<std::string>> download_file(shell::AppHandle app, DownloadArgs args,
                                                          const shell::CommandCall& call) {
    DownloadRequest request{std::move(args.url), std::move(args.file_path),
                            args.headers.value_or(std::map<std::string, std::string>{})};
    auto work = [request = std::move(request), channel = call.channel(args.on_progress.ref)] {
        return misc::download_file(request, channel);
    };
    co_return co_await app.runtime().spawn_blocking(std::move(work));
}

shell::asio::awaitable<Result<bool>> is_online(shell::AppHandle app, shell::NoArgs) {
    auto probe = [] { return misc::is_online(default_online_probe()); };
    const bool online = co_await app.runtime().spawn_blocking(std::move(probe));
    co_return online;
}

}  // namespace commands

}  // namespace orvia::misc
