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
    // The file's own rate, which the form announces: the configured "8000" is checked but
    // would misstate audio that is always captured at 16000 Hz.
    std::uint32_t sample_rate = 16000;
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

// Posts the dictation and reads the answer. On success emits "speech://state-changed" idle
// and keeps or deletes the file; on failure emits the TranscriptionFailed text on
// "speech://error" and returns it.
Result<SpeechTranscriptionResult> upload_dictation(const SpeechTranscriptionStartConfig& config,
                                                   const CapturedDictation& dictation, const EventSink& events,
                                                   const UploadOptions& options = {});

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view reason_phrase(long status);

}  // namespace orvia::voice
