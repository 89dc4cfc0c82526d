#pragma once
// The voice plugin's events and the helpers that emit them. Emit failures are ignored.

#include "platform/json/write.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/catalogue.hpp"
#include "plugins/voice/errors.hpp"
#include "plugins/voice/transcription.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvia::voice {

inline constexpr const char* RECORDING_STATE_CHANGED = "recording://state-changed";
inline constexpr const char* RECORDING_AMPLITUDE_CHANGED = "recording://amplitude-changed";
inline constexpr const char* RECORDING_WARNING = "recording://warning";
inline constexpr const char* RECORDING_ERROR = "recording://error";
inline constexpr const char* SPEECH_STATE_CHANGED = "speech://state-changed";
inline constexpr const char* SPEECH_AMPLITUDE_CHANGED = "speech://amplitude-changed";
inline constexpr const char* SPEECH_ERROR = "speech://error";

// ---- what the commands answer and the events carry: each record is written from its
// declaration here, keys camelCase in this order ----

enum class RecordingStatus : std::uint8_t { Idle = 0, Recording = 1, Stopping = 2 };
inline auto orvia_json_enum(std::type_identity<RecordingStatus>) {
    return json::enumeration<RecordingStatus>("RecordingStatus", {{RecordingStatus::Idle, "idle"},
                                                                  {RecordingStatus::Recording, "recording"},
                                                                  {RecordingStatus::Stopping, "stopping"}});
}
std::string_view wire_name(RecordingStatus status);  // "idle", "recording", "stopping"

// A dictation's state, kept apart from a recording's although both are written alike.
enum class SpeechTranscriptionStatus : std::uint8_t { Idle = 0, Recording = 1, Stopping = 2 };
inline auto orvia_json_enum(std::type_identity<SpeechTranscriptionStatus>) {
    using S = SpeechTranscriptionStatus;
    return json::enumeration<S>("SpeechTranscriptionStatus",
                                {{S::Idle, "idle"}, {S::Recording, "recording"}, {S::Stopping, "stopping"}});
}

// The "state-changed" events: {"status": ..., "durationMs": ...}.
struct RecordingStateChanged {
    RecordingStatus status = RecordingStatus::Idle;
    std::uint64_t duration_ms = 0;
};
ORVIA_JSON_RECORD(RecordingStateChanged, status, duration_ms)
struct SpeechTranscriptionStateChanged {
    SpeechTranscriptionStatus status = SpeechTranscriptionStatus::Idle;
    std::uint64_t duration_ms = 0;
};
ORVIA_JSON_RECORD(SpeechTranscriptionStateChanged, status, duration_ms)

// The workers' "state-changed" payload; the dictation's is written alike.
shell::JsonValue state_changed_payload(RecordingStatus status, std::uint64_t duration_ms);

// "recording://warning": {"code": ..., "message": ...}.
struct RecordingWarning {
    std::string code;
    std::string message;
};
ORVIA_JSON_RECORD(RecordingWarning, code, message)

// The "amplitude-changed" events (recording.hpp writes them with amplitude_json).
ORVIA_JSON_RECORD(AmplitudePayload, level, rms, peak)

struct RecordingSessionInfo {
    std::string file_name;
    std::string path;
};
ORVIA_JSON_RECORD(RecordingSessionInfo, file_name, path)

inline constexpr const char* WAV_MIME_TYPE = "audio/wav";
struct RecordingFile {
    std::string file_name;
    std::string mime_type = WAV_MIME_TYPE;
    std::uint64_t file_size = 0;
    std::string path;
    std::uint64_t duration_ms = 0;
};
ORVIA_JSON_RECORD(RecordingFile, file_name, mime_type, file_size, path, duration_ms)

// Each side's snapshot: "status", "durationMs", "activeFilePath" (null when idle).
struct RecordingStatusSnapshot {
    RecordingStatus status = RecordingStatus::Idle;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> active_file_path;
};
ORVIA_JSON_RECORD(RecordingStatusSnapshot, status, duration_ms, active_file_path)
struct SpeechTranscriptionStatusSnapshot {
    SpeechTranscriptionStatus status = SpeechTranscriptionStatus::Idle;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> active_file_path;
};
ORVIA_JSON_RECORD(SpeechTranscriptionStatusSnapshot, status, duration_ms, active_file_path)

// transcription.hpp's records: the result ("filePath" null once the file is deleted) and the
// start configuration the interface passes (language, requestHeaders and keepAudioFile may be
// left out).
ORVIA_JSON_RECORD(SpeechTranscriptionResult, text, file_path, duration_ms)
inline auto orvia_json_fields(std::type_identity<SpeechTranscriptionStartConfig>) {
    using namespace json;
    using C = SpeechTranscriptionStartConfig;
    return record<C>("SpeechTranscriptionStartConfig", field("language", &C::language), field("api_url", &C::api_url),
                     field_or_default("request_headers", &C::request_headers),
                     field("sample_rate", &C::sample_rate), field_or_default("keep_audio_file", &C::keep_audio_file));
}

// The interface's documentation of the named types (commands.cpp, beside the command table).
shell::TypeDocs orvia_type_docs(std::type_identity<RecordingSessionInfo>);
shell::TypeDocs orvia_type_docs(std::type_identity<RecordingFile>);
shell::TypeDocs orvia_type_docs(std::type_identity<RecordingStatus>);
shell::TypeDocs orvia_type_docs(std::type_identity<RecordingStatusSnapshot>);
shell::TypeDocs orvia_type_docs(std::type_identity<SpeechTranscriptionStatus>);
shell::TypeDocs orvia_type_docs(std::type_identity<SpeechTranscriptionStatusSnapshot>);
shell::TypeDocs orvia_type_docs(std::type_identity<SpeechTranscriptionResult>);
shell::TypeDocs orvia_type_docs(std::type_identity<SpeechTranscriptionStartConfig>);

shell::JsonValue to_json(const RecordingSessionInfo& info);
shell::JsonValue to_json(const RecordingFile& file);
shell::JsonValue to_json(const RecordingStatusSnapshot& snapshot);
shell::JsonValue to_json(const SpeechTranscriptionStatusSnapshot& snapshot);
shell::JsonValue to_json(const SpeechTranscriptionResult& result);
shell::JsonValue warning_payload(std::string_view code, std::string_view message);

// The keys of the seven events, declared with the commands (commands.cpp).
struct VoiceEvents {
    shell::EventKey<RecordingStateChanged> recording_state_changed;
    shell::EventKey<AmplitudePayload> recording_amplitude_changed;
    shell::EventKey<RecordingWarning> recording_warning;
    shell::EventKey<std::string> recording_error;
    shell::EventKey<SpeechTranscriptionStateChanged> speech_state_changed;
    shell::EventKey<AmplitudePayload> speech_amplitude_changed;
    shell::EventKey<std::string> speech_error;
};
const VoiceEvents& events();

void emit_recording_state_event(const shell::AppHandle& app, RecordingStatus status, std::uint64_t duration_ms);
void emit_speech_state_event(const shell::AppHandle& app, SpeechTranscriptionStatus status, std::uint64_t duration_ms);
// Emit the error's text on the error event and return it, for the command's error string.
std::string emit_recording_error_and_to_string(const shell::AppHandle& app, const RecordingError& error);
std::string emit_speech_error_and_to_string(const shell::AppHandle& app, const RecordingError& error);

}  // namespace orvia::voice
