#pragma once
// The voice plugin's events and the helpers that emit them. Emit failures are ignored.

#include "platform/shell/app.hpp"
#include "plugins/voice/errors.hpp"
#include "plugins/voice/transcription.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvia::voice {

inline constexpr const char* RECORDING_STATE_CHANGED = "recording://state-changed";
inline constexpr const char* RECORDING_AMPLITUDE_CHANGED = "recording://amplitude-changed";
inline constexpr const char* RECORDING_WARNING = "recording://warning";
inline constexpr const char* RECORDING_ERROR = "recording://error";
inline constexpr const char* SPEECH_STATE_CHANGED = "speech://state-changed";
inline constexpr const char* SPEECH_AMPLITUDE_CHANGED = "speech://amplitude-changed";
inline constexpr const char* SPEECH_ERROR = "speech://error";

enum class RecordingStatus : std::uint8_t { Idle = 0, Recording = 1, Stopping = 2 };
std::string_view wire_name(RecordingStatus status);  // "idle", "recording", "stopping"

// {"status": ..., "durationMs": ...}
shell::JsonValue state_changed_payload(RecordingStatus status, std::uint64_t duration_ms);

// ---- what the commands answer; keys in this order on the wire ----

struct RecordingSessionInfo {
    std::string file_name;
    std::string path;
};
inline constexpr const char* WAV_MIME_TYPE = "audio/wav";
struct RecordingFile {
    std::string file_name;
    std::string mime_type = WAV_MIME_TYPE;
    std::uint64_t file_size = 0;
    std::string path;
    std::uint64_t duration_ms = 0;
};
// Both sides' snapshot: "status", "durationMs", "activeFilePath" (null when idle).
struct StatusSnapshot {
    RecordingStatus status = RecordingStatus::Idle;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> active_file_path;
};

shell::JsonValue to_json(const RecordingSessionInfo& info);
shell::JsonValue to_json(const RecordingFile& file);
shell::JsonValue to_json(const StatusSnapshot& snapshot);
shell::JsonValue to_json(const SpeechTranscriptionResult& result);
// {"code": ..., "message": ...}
shell::JsonValue warning_payload(std::string_view code, std::string_view message);

void emit_recording_state_event(const shell::AppHandle& app, RecordingStatus status, std::uint64_t duration_ms);
void emit_speech_state_event(const shell::AppHandle& app, RecordingStatus status, std::uint64_t duration_ms);
// Emit the error's text on the error event and return it, for the command's error string.
std::string emit_recording_error_and_to_string(const shell::AppHandle& app, const RecordingError& error);
std::string emit_speech_error_and_to_string(const shell::AppHandle& app, const RecordingError& error);

}  // namespace orvia::voice
