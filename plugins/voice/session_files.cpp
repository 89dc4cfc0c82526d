// What both workers do with the output folder and the session's WAV file.
#include "libs/log-setup/log.hpp"
#include "platform/fs/folders.hpp"
#include "platform/text/io_error.hpp"
#include "platform/text/utf8.hpp"
#include "plugins/voice/errors.hpp"
#include "plugins/voice/workers.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace orvia::voice {

namespace {
// Far more sessions in one second than a person can start; a bound all the same.
constexpr int MAX_NAME_SUFFIX = 1000;
}  // namespace

Result<void> create_output_folder(const std::string& folder) {
    using Kind = RecordingError::Kind;
    // Calls that take a C string would stop at the NUL and create a different, shorter path, so
    // such a name is refused before anything touches the disk.
    if (folder.find('\0') != std::string::npos) {
        return fail(RecordingError(Kind::CreateOutputDir, std::string(text::NUL_IN_FILE_NAME)).display());
    }
    // An empty path names nothing the user can fix.
    if (folder.empty()) return fail(RecordingError(Kind::CreateOutputDir, "the folder name is empty").display());
    if (auto made = files::create_folders(folder); !made)
        return fail(RecordingError(Kind::CreateOutputDir, made.error().text).display());
    return {};
}

// The stamp is local time to the second: a prefix of "dictation" at 14:03:09 gives a stem ending
// in "-140309". Two sessions begun within one second get the same stem, and create_session_wav
// tells them apart.
std::string session_stem(std::string_view prefix) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return fmt::format("{}-{}", prefix, std::string_view(stamp, length));
}

Result<CreatedWav> create_session_wav(const std::string& folder, const std::string& stem, std::uint32_t rate,
                                      std::uint64_t data_limit) {
    // A failed creation is known here only by its message, so a taken name is recognised by
    // comparing with the text for EEXIST. If WavWriter worded that error differently, the first
    // clash would end the search.
    const std::string taken = text::io_error_text(EEXIST);
    for (int suffix = 0; suffix <= MAX_NAME_SUFFIX; ++suffix) {
        // Suffix 0 is the bare stem; after it come "stem-1.wav", "stem-2.wav" and so on, up to
        // 1000.
        std::string file_name = suffix == 0 ? stem + ".wav" : fmt::format("{}-{}.wav", stem, suffix);
        std::filesystem::path path = std::filesystem::path(folder) / file_name;
        auto created = WavWriter::create_new(path.string(), rate, data_limit);
        if (created) {
            // The path is handed over twice: unchanged for later file calls, and as lossy UTF-8
            // text, which may not name the file if the folder has invalid bytes.
            return CreatedWav{std::move(file_name), path.string(), text::to_utf8_lossy(path.string()),
                              std::move(created.value())};
        }
        if (created.error().message != taken) {
            return fail(RecordingError(RecordingError::Kind::CreateFile, created.error().message).display());
        }
    }
    return fail(RecordingError(RecordingError::Kind::CreateFile, taken).display());
}

// Swapping under the mutex leaves the slot empty, so a second call gets nothing and the caller
// alone can finalise the file, outside the lock.
std::optional<WavWriter> take_writer(const SharedWavWriter& slot) {
    std::optional<WavWriter> writer;
    if (!slot) return writer;
    std::lock_guard guard(slot->mutex);
    writer.swap(slot->writer);
    return writer;
}

// Call this before the microphone is reset: a null stream is timed from `fallback_start`. With a
// microphone the count begins at its first data, and is 0 if none came.
std::uint64_t capture_duration_ms(const audio::InputStream* microphone,
                                  std::chrono::steady_clock::time_point fallback_start) {
    if (!microphone) return elapsed_ms_since(fallback_start);
    auto first = microphone->first_data_time();
    return first ? elapsed_ms_since(*first) : 0;
}

}  // namespace orvia::voice
