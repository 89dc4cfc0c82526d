/*
 * Downloads a URL to a file and probes whether the network answers. One Transfer carries the state
 * of a download: the HTTP client calls start_body when the final head is in and write_body as
 * bytes arrive, and both leave their reason in `failure` when they stop it. download_file then
 * reads that reason before the client's own, closes the file and renames it. The order matters:
 * folder, lock, transfer, close, rename. The commands at the end move this blocking work off the
 * coroutine's thread.
 */
#include "plugins/misc/download.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/curl/client.hpp"
#include "platform/curl/http_status.hpp"
#include "platform/fs/user_file.hpp"
#include "platform/json/args.hpp"
#include "platform/shell/app.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/io_error.hpp"
#include "platform/fs/descriptor.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/write_all.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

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
    // Returns the mutex shared by the current users of `key`, without locking it. m_mutex guards
    // the map alone, so waiting for one target does not hold up downloads to others. The map keeps
    // weak pointers: a mutex lives as long as some download holds it, and the caller must keep the
    // shared_ptr until after unlocking.
    std::shared_ptr<std::mutex> lock_for(const std::string& key) {
        std::lock_guard guard(m_mutex);
        // Entries whose downloads have ended are dropped here, so the map does not grow with the
        // number of targets ever used.
        std::erase_if(m_locks, [](const auto& entry) { return entry.second.expired(); });
        auto& slot = m_locks[key];
        // A new entry yields null here, and so does one whose last holder let go after the sweep
        // above, as holders release without taking m_mutex.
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
    // For "/c" the text before the slash is empty, and the folder is the root.
    return std::string(parent.empty() ? "/" : parent);
}

// Two spellings of one file ("d/f", "d//f", "./d/f") get one key: the real folder and the name.
std::string target_key(const std::string& file_path) {
    // With "/w" as the working folder, "d/f", "d//f" and "./d/f" all give "/w/d/f". The folder
    // must exist for this: where realpath fails, the folder's spelling is used as written. The
    // name itself is not resolved, so a link and the file it leads to have different keys.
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

// What a download asks of the HTTP client.
constexpr curl::HeaderLimits HEADER_LIMITS{100, 8192};
// Large writes, fewer calls; libcurl hands over at most this much at a time.
constexpr long BUFFER_BYTES = 512L * 1024L;

struct Transfer {
    const shell::IpcChannel* channel = nullptr;
    std::string temp_path;
    // The final response's head was accepted and the temporary file is open.
    bool body_started = false;
    files::Descriptor file;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::int32_t last_reported = -1;
    // Our own reason for stopping the transfer, which wins over libcurl's.
    std::optional<std::string> failure;

    void report(std::int32_t progress) { channel->send(to_json(DownloadProgress{downloaded, total, progress})); }
};

// The head of the final response is complete: refuse a failure status before any file exists,
// else open the temporary file and send the first message.
bool start_body(Transfer& transfer, const curl::Head& head) {
    // Redirects have been followed by now, so a status outside 200 to 299 is the final answer, and
    // the check comes before the open so that a refusal leaves an earlier temporary file
    // untouched.
    if (head.code() < 200 || head.code() > 299) {
        transfer.failure = "Download failed: HTTP " + curl::status_text(head.code());
        return false;
    }
    transfer.total = content_length_value(head.last_field("Content-Length").value_or(""));
    // A FIFO or device planted at the ".temp" name must not hold the transfer at its open.
    auto temp = files::open_user_file(transfer.temp_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!temp) {
        transfer.failure = "Failed to create temp file: " + temp.error().text;
        return false;
    }
    transfer.file = std::move(*temp);
    transfer.body_started = true;
    transfer.report(0);
    // Equals what progress_percent gives for an unknown total, so in that case write_body sends
    // nothing and the next message is the closing one.
    transfer.last_reported = -1;
    return true;
}

// Appends one piece of the body and counts it only once it is fully written. A message goes out
// only when the whole percentage changes: with a total of 1000, going from 101 to 104 bytes stays
// at 10 and is silent, while 105 rounds to 11 and is sent.
bool write_body(Transfer& transfer, std::string_view bytes) {
    if (auto written = files::write_all(transfer.file.get(), bytes); !written) {
        transfer.failure = "Failed to write to file: " + written.error().text;
        return false;
    }
    transfer.downloaded += bytes.size();
    const std::int32_t progress = progress_percent(transfer.downloaded, transfer.total);
    if (progress != transfer.last_reported) {
        transfer.last_reported = progress;
        transfer.report(progress);
    }
    return true;
}

std::string header_fault_text(const curl::HeaderFault& fault) {
    using Kind = curl::HeaderFault::Kind;
    switch (fault.kind) {
        case Kind::TooMany: return fmt::format("too many headers (at most {})", fault.limit);
        case Kind::InvalidName: return "invalid header name " + text::quote_path(fault.name);
        case Kind::InvalidValue: return "invalid value for header " + fault.name;
        case Kind::TooLong: return fmt::format("header {} is longer than {} bytes", fault.name, fault.limit);
    }
    // Reached only by a kind outside the four above.
    return "invalid header " + fault.name;
}

}  // namespace

shell::JsonValue to_json(const DownloadProgress& progress) { return json::write_value(progress); }

std::int32_t progress_percent(std::uint64_t downloaded, std::uint64_t total) {
    // Avoids a division by zero and marks the percentage as unknown.
    if (total == 0) return -1;
    const double percent = std::round(static_cast<double>(downloaded) * 100.0 / static_cast<double>(total));
    // Converting a double beyond the int32 range is undefined behaviour, so the bound is tested
    // before the cast. A server that understates its length can push the value past 100: 250 of
    // 200 bytes gives 125.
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
        // Tests for overflow before multiplying. 18446744073709551615 is still accepted, since its
        // last step compares 1844674407370955161 with an equal bound; a final 6 lowers the bound
        // by one, and the result is 0, the same as for an unknown length.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

Result<std::string> download_file(const DownloadRequest& request, const shell::IpcChannel& on_progress,
                                  const DownloadOptions& options) {
    // The system calls below take C strings and would see only the text before a NUL, and so act
    // on another path.
    if (request.file_path.find('\0') != std::string::npos)
        return fail("Failed to create directory: " + std::string(text::NUL_IN_FILE_NAME));
    if (auto parent = parent_folder(request.file_path)) {
        auto created = files::create_folders(*parent);
        if (!created) return fail("Failed to create directory: " + created.error().text);
    }
    // Comes after the folders are made, because target_key can resolve only a folder that exists.
    auto lock = target_locks().lock_for(target_key(request.file_path));
    // Held until the function returns, so the rename is covered too. Being declared after `lock`,
    // it unlocks before the shared mutex can be released.
    std::lock_guard turn(*lock);

    curl::Client client;
    if (!client) return fail("Request failed: the HTTP client could not be created");

    Transfer transfer;
    transfer.channel = &on_progress;
    transfer.temp_path = request.file_path + ".temp";
    curl::Options settings;
    settings.timeouts.connect = options.connect_timeout;
    // A transfer that moves no byte for the stall time fails.
    settings.timeouts.low_speed = curl::LowSpeed{1, options.stall_timeout};
    settings.header_limits = HEADER_LIMITS;
    settings.buffer_size = BUFFER_BYTES;
    curl::Sink sink;
    sink.on_head = [&transfer](const curl::Head& head) { return start_body(transfer, head); };
    sink.on_body = [&transfer](std::string_view bytes) { return write_body(transfer, bytes); };
    const curl::Response response =
        client.perform({"GET", request.url, curl::Headers(request.headers.begin(), request.headers.end())}, settings, sink);

    if (transfer.failure) return fail(*transfer.failure);
    switch (response.failure) {
        case curl::Failure::None: break;
        case curl::Failure::Setup: return fail("Request failed: the HTTP client could not be created");
        case curl::Failure::InvalidUrl: return fail("Request failed: the URL holds a NUL byte");
        // Relies on the client setting header_fault whenever it reports this failure.
        case curl::Failure::Header: return fail("Request failed: " + header_fault_text(*response.header_fault));
        case curl::Failure::OutOfMemory: return fail("Request failed: out of memory");
        default:
            // Once the file is open the connection and status were fine, so the wording tells a
            // broken body from a request that got no usable answer.
            return fail((transfer.body_started ? "Download stream error: " : "Request failed: ") + response.error_text());
    }
    if (!transfer.body_started) {
        // A final response libcurl did not follow although it named a Location (304 and the like).
        if (!start_body(transfer, response.head)) return fail(*transfer.failure);
    }
    // Closed by hand because a delayed write error may show up only here; checking it before the
    // rename keeps an incomplete file from replacing the target.
    if (transfer.file.close() != 0) return fail("Failed to flush file: " + text::io_error_text(errno));
    if (::rename(transfer.temp_path.c_str(), request.file_path.c_str()) != 0)
        return fail("Failed to rename temp file: " + text::io_error_text(errno));
    // Sent only after the rename, so a page that sees 100 here finds the file in place. It is sent
    // for an unknown total as well.
    transfer.report(100);
    ORVIA_INFO(TARGET, "Download completed: {} -> {}", curl::url_for_log(request.url), request.file_path);
    return request.file_path;
}

OnlineProbe default_online_probe() { return OnlineProbe{ORVIA_ONLINE_PROBE_URL}; }

bool is_online(const OnlineProbe& probe) {
    curl::Client client;
    if (!client) return false;
    curl::Options options;
    options.timeouts.total = probe.timeout;
    const curl::Response response = client.perform({"HEAD", probe.url}, options);
    // A status code is enough even if the transfer then failed: a 503 followed by a broken
    // connection still shows that a server answered.
    return response.failure == curl::Failure::None || response.head.code() > 0;
}

namespace commands {

shell::asio::awaitable<Result<std::string>> download_file(shell::AppHandle app, DownloadArgs args,
                                                          const shell::CommandCall& call) {
    DownloadRequest request{std::move(args.url), std::move(args.file_path),
                            args.headers.value_or(std::map<std::string, std::string>{})};
    // The closure owns the request and its channel, as it runs on a pool thread while this
    // coroutine is suspended.
    auto work = [request = std::move(request), channel = call.channel(args.on_progress.ref)] {
        return misc::download_file(request, channel);
    };
    co_return co_await app.runtime().spawn_blocking(std::move(work));
}

// The probe can block for its whole timeout, five seconds by default, so it runs on the blocking
// pool. A failed probe is the value false, not an error.
shell::asio::awaitable<Result<bool>> is_online(shell::AppHandle app, shell::NoArgs) {
    auto probe = [] { return misc::is_online(default_online_probe()); };
    const bool online = co_await app.runtime().spawn_blocking(std::move(probe));
    co_return online;
}

}  // namespace commands

}  // namespace orvia::misc
