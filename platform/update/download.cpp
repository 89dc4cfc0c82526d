/*
 * Streams an update package into a private temporary file, flushes it, checks its signature and
 * only then renames it to its final name in the same folder. start and write run as callbacks
 * while the client performs the request; they share one Transfer, where either leaves its reason
 * before stopping the download. Later steps depend on the earlier ones: the size limit bounds what
 * is written, the flush precedes the check, and the check precedes the rename. verify_package
 * repeats the signature check on a file that already has its name.
 */
#include "platform/update/download.hpp"

#include "platform/curl/client.hpp"
#include "platform/update/request_options.hpp"
#include "platform/curl/http_status.hpp"
#include "platform/fs/temporary.hpp"
#include "platform/fs/write_all.hpp"
#include "platform/text/io_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>

namespace orvia::update {

namespace {

// Gives no length unless the whole field is one decimal number that fits 64 bits: "1048576" gives
// 1048576, while "12, 12" stops at the comma and gives none. No length is not an error, since the
// body is bounded while it arrives as well.
std::optional<std::uint64_t> content_length(const curl::Head& head) {
    const auto field = head.last_field("Content-Length");
    if (!field || field->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), value);
    if (error != std::errc() || end != field->data() + field->size()) return std::nullopt;
    return value;
}

// Borrows the report and the descriptor, so both must outlive the request.
struct Transfer {
    const DownloadReport* report = nullptr;
    int file = -1;
    std::uint64_t max_bytes = 0;
    std::optional<std::string> failure;  // our own reason for stopping, which wins over libcurl's
};

bool start(Transfer& transfer, const curl::Head& head) {
    if (head.code() != 200) {
        transfer.failure = "the server answered " + curl::status_text(head.code());
        return false;
    }
    const auto length = content_length(head);
    // An early refusal before any body is written. A length equal to the limit passes: with
    // 536870912 allowed, 536870913 is the first one refused.
    if (length && *length > transfer.max_bytes) {
        transfer.failure = fmt::format("the package is larger than {} bytes", transfer.max_bytes);
        return false;
    }
    if (transfer.report->started) transfer.report->started(length);
    return true;
}

// Returning false tells the client to stop, so a full disk ends the transfer at the first piece
// that cannot be stored. Progress is reported only after the piece was written.
bool write(Transfer& transfer, std::string_view bytes) {
    if (auto written = files::write_all(transfer.file, bytes); !written) {
        transfer.failure = "the package could not be written: " + written.error().text;
        return false;
    }
    if (transfer.report->progress) transfer.report->progress(bytes.size());
    return true;
}

// Unlinks the temporary unless it was renamed into place.
struct TemporaryGuard {
    // Borrowed, so the folder's descriptor must still be open when the guard is destroyed.
    int folder;
    std::string name;
    bool kept = false;
    ~TemporaryGuard() {
        if (!kept) ::unlinkat(folder, name.c_str(), 0);
    }
};

}  // namespace

Result<std::filesystem::path> download_package(const DownloadRequest& request, const MinisignPublicKey& key,
                                               const MinisignSignature& signature, const DownloadReport& report,
                                               const Transport& transport) {
    // Covers only the address given; a redirect to another scheme surfaces later as
    // CURLE_UNSUPPORTED_PROTOCOL.
    if (!request.url.starts_with("https://"))
        return fail(fmt::format("Update download failed: {} is not an https address", curl::url_for_log(request.url)));
    files::Descriptor folder(::open(request.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return fail("Update download failed: the updates folder could not be opened: " + text::io_error_text(errno));
    files::clear_stale_temporaries(folder.get());
    auto temporary = files::create_temporary(folder.get(), request.file_name, 0600);
    if (!temporary) return fail("Update download failed: the package file could not be created: " + temporary.error().text);
    // Declared after the folder and the temporary, so it is destroyed before them and can still
    // unlink through the open folder on every early return below.
    TemporaryGuard guard{folder.get(), temporary->name};

    curl::Client client;
    if (!client) return fail("Update download failed: the HTTP client could not be created");
    curl::Options options = update_request_options(transport);
    options.timeouts.low_speed = curl::LowSpeed{1, transport.stall_timeout};
    // Bounds the body actually received, for answers whose length is absent or wrong; exceeding it
    // comes back as BodyTooLarge.
    options.max_body_bytes = request.max_bytes;
    Transfer transfer{&report, temporary->file.get(), request.max_bytes, std::nullopt};
    curl::Sink sink;
    sink.on_head = [&transfer](const curl::Head& head) { return start(transfer, head); };
    sink.on_body = [&transfer](std::string_view bytes) { return write(transfer, bytes); };
    const curl::Response response = client.perform({"GET", request.url}, options, sink);

    if (transfer.failure) return fail("Update download failed: " + *transfer.failure);
    switch (response.failure) {
        case curl::Failure::None: break;
        case curl::Failure::BodyTooLarge:
            return fail(fmt::format("Update download failed: the package is larger than {} bytes", request.max_bytes));
        case curl::Failure::Transport:
            if (response.code == CURLE_UNSUPPORTED_PROTOCOL)
                return fail("Update download failed: only https is allowed, also for redirects (" + response.error_text() + ")");
            return fail("Update download failed: " + response.error_text());
        default: return fail("Update download failed: the request could not be made (" + response.error_text() + ")");
    }
    if (!response.final_head) return fail("Update download failed: the server gave no complete answer");
    // The contents must be on disk before the rename, or a crash could leave the final name on a
    // file whose data was never stored.
    if (::fsync(temporary->file.get()) != 0)
        return fail("Update download failed: the package could not be written: " + text::io_error_text(errno));
    if (report.finished) report.finished();

    // Read back through the descriptor that wrote it (write-only), so the bytes checked are ours.
    const std::string written = "/proc/self/fd/" + std::to_string(temporary->file.get());
    // Opening through /proc gives a new read-only description of the same file with its own offset
    // at 0, even if the temporary's name has meanwhile been given to something else.
    files::Descriptor reader(::open(written.c_str(), O_RDONLY | O_CLOEXEC));
    if (!reader) return fail("Update refused: the package could not be read: " + text::io_error_text(errno));
    if (auto verified = verify_file(key, signature, reader.get()); !verified)
        return fail("Update refused: " + verified.error().message);
    // Both names are in one folder, so the rename is atomic and replaces an earlier package of
    // that name. Until it succeeds the guard still removes the temporary.
    if (::renameat(folder.get(), temporary->name.c_str(), folder.get(), request.file_name.c_str()) != 0)
        return fail("Update download failed: the package could not be kept: " + text::io_error_text(errno));
    guard.kept = true;
    return request.folder / request.file_name;
}

Result<void> verify_package(const std::filesystem::path& path, const MinisignPublicKey& key,
                            const MinisignSignature& signature) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the check of the
    // file's kind then refuses it.
    files::Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return fail("Update refused: the package could not be opened: " + text::io_error_text(errno));
    struct stat info {};
    // Asked of the open descriptor, not the path, so the kind checked and the bytes verified
    // belong to the same file.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return fail("Update refused: the package is not a regular file");
    if (auto verified = verify_file(key, signature, file.get()); !verified)
        return fail("Update refused: " + verified.error().message);
    return {};
}

}  // namespace orvia::update
