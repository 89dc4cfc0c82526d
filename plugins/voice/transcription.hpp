#pragma once
// The remote transcription of a dictation: the start configuration's checks and the upload of
// the finished WAV file as a multipart form, with the answer turned into text.

#include "platform/base/result.hpp"
#include "plugins/voice/recording.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace orvia::voice {

struct SpeechTranscriptionStartConfig {
    std::optional<std::string> language;
    std::string api_url;
    std::map<std::string, std::string> request_headers;
    std::string sample_rate;
    bool keep_audio_file = true;
};

struct CapturedDictation {
    std::string file_name;
    std::string path;
    std::uint64_t duration_ms = 0;
    std::uint64_t file_size = 0;  // 0 when the metadata could not be read
};

struct SpeechTranscriptionResult {
    std::string text;
    std::optional<std::string> file_path;
    std::uint64_t duration_ms = 0;
};

// The display text of the first failing check (MissingApiUrl, InvalidApiUrl,
// UnsupportedLanguage, UnsupportedSampleRate), or none.
std::optional<std::string> validate_transcription_config(const SpeechTranscriptionStartConfig& config);

// The text unless it is only white space.
std::optional<std::string> non_blank(const std::optional<std::string>& text);

struct UploadOptions {
    std::chrono::milliseconds timeout{120000};  // the whole request
};

// A transcription is a few KiB of JSON: an answer past this is refused, not held in memory.
inline constexpr std::size_t MAX_RESPONSE_BYTES = std::size_t(4) << 20;
// What of a raw answer or a service's message is quoted into an error text (and its event).
inline constexpr std::size_t MAX_QUOTED_BYTES = std::size_t(4) << 10;
// The text as it stands, or its first MAX_QUOTED_BYTES (at a character boundary) marked
// "... (cut: N bytes in all)".
std::string quoted_part(std::string_view text);

// Posts the dictation and reads the answer. On success emits "speech://state-changed" idle
// and keeps or deletes the file; on failure emits the TranscriptionFailed text on
// "speech://error" and returns it.
Result<SpeechTranscriptionResult> upload_dictation(const SpeechTranscriptionStartConfig& config,
                                                   const CapturedDictation& dictation, const EventSink& events,
                                                   const UploadOptions& options = {});

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view reason_phrase(long status);

}  // namespace orvia::voice
