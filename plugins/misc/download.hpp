#pragma once
// Streamed downloads and the online probe: `download_file` and `is_online`.
//
// A download writes the body, as it arrives, to "<filePath>.temp" beside the target and renames
// it onto the target once the whole body is there; progress goes to the page on its channel.
// Two downloads to one target in this process take turns, so they never write the same
// temporary file at once.
//
//   auto done = download_file({url, "/tmp/x.bin", {}}, channel);   // blocks: the blocking pool
//   bool online = is_online(default_online_probe());

#include "platform/base/result.hpp"
#include "platform/shell/command_set.hpp"
#include "platform/shell/ipc_channel.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace orvia::misc {

// One message on the progress channel.
struct DownloadProgress {
    std::uint64_t downloaded = 0;  // bytes written to the temporary file so far
    std::uint64_t total = 0;       // Content-Length; 0 when the server gives none
    std::int32_t progress = 0;     // rounded percentage; -1 while the total is unknown
    bool operator==(const DownloadProgress&) const = default;
};
ORVIA_JSON_RECORD_AS_DECLARED(DownloadProgress, downloaded, total, progress)
inline shell::TypeDocs orvia_type_docs(std::type_identity<DownloadProgress>) {
    return {"Download progress event",
            {{"downloaded", "Bytes downloaded so far"},
             {"total", "Total bytes; 0 when the server does not say"},
             {"progress", "Percentage, 0 to 100; -1 when the total is unknown"}}};
}
shell::JsonValue to_json(const DownloadProgress& progress);

struct DownloadRequest {
    std::string url;
    std::string file_path;
    std::map<std::string, std::string> headers;
};

struct DownloadOptions {
    std::chrono::milliseconds connect_timeout{30'000};
    // A transfer that moves no byte for this long fails, so a silent server cannot hold a
    // download (and its blocking thread) for ever. There is no bound on the whole transfer.
    std::chrono::seconds stall_timeout{60};
};

// The file path on success. Blocks until the transfer ends: run it on the blocking pool.
Result<std::string> download_file(const DownloadRequest& request, const shell::IpcChannel& on_progress,
                                  const DownloadOptions& options = {});

// The whole percentage of `downloaded` in `total`, halves away from zero, not capped at 100,
// saturating at the i32 bounds; -1 when the total is 0.
std::int32_t progress_percent(std::uint64_t downloaded, std::uint64_t total);

// Content-Length read as an unsigned decimal (a leading "+" allowed); 0 when it is not one.
std::uint64_t content_length_value(std::string_view text);

struct OnlineProbe {
    std::string url;                          // the probe answers HEAD requests here
    std::chrono::milliseconds timeout{5'000};  // the whole request
};
// The probe of the build setting ORVIA_ONLINE_PROBE_URL (a public DNS-over-HTTPS root).
OnlineProbe default_online_probe();

// True for any answer, whatever its status; false for every failure.
bool is_online(const OnlineProbe& probe);

struct DownloadArgs {
    std::string url;
    std::string file_path;
    std::optional<std::map<std::string, std::string>> headers;
    shell::Channel<DownloadProgress> on_progress;
};
ORVIA_JSON_RECORD(DownloadArgs, url, file_path, headers, on_progress)

// The command bodies (commands.cpp declares them); each hands its transfer to the blocking pool.
namespace commands {
shell::asio::awaitable<Result<std::string>> download_file(shell::AppHandle app, DownloadArgs args,
                                                          const shell::CommandCall& call);
shell::asio::awaitable<Result<bool>> is_online(shell::AppHandle app, shell::NoArgs);
}  // namespace commands

}  // namespace orvia::misc
