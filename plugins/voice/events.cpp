/*
 * Writes the voice plugin's records as JSON values and emits its state and error events to the
 * application. The payload functions only build a value, while the emit functions send a typed
 * record under its key from events().
 */
#include "plugins/voice/events.hpp"

#include "plugins/voice/recording.hpp"

namespace orvia::voice {

std::string_view wire_name(RecordingStatus status) { return json::wire_name_of(status); }

shell::JsonValue state_changed_payload(RecordingStatus status, std::uint64_t duration_ms) {
    // Status Recording with 1500 ms becomes {"status": "recording", "durationMs": 1500}.
    return json::write_value(RecordingStateChanged{status, duration_ms});
}

shell::JsonValue to_json(const RecordingSessionInfo& info) { return json::write_value(info); }
shell::JsonValue to_json(const RecordingFile& file) { return json::write_value(file); }
shell::JsonValue to_json(const RecordingStatusSnapshot& snapshot) { return json::write_value(snapshot); }
shell::JsonValue to_json(const SpeechTranscriptionStatusSnapshot& snapshot) { return json::write_value(snapshot); }
shell::JsonValue to_json(const SpeechTranscriptionResult& result) { return json::write_value(result); }

shell::JsonValue warning_payload(std::string_view code, std::string_view message) {
    // The record owns its strings, so both views are copied into it.
    return json::write_value(RecordingWarning{std::string(code), std::string(message)});
}

void emit_recording_state_event(const shell::AppHandle& app, RecordingStatus status, std::uint64_t duration_ms) {
    // Best effort: a failed emit is not reported to the caller.
    app.emit_best_effort(events().recording_state_changed, RecordingStateChanged{status, duration_ms});
}

void emit_speech_state_event(const shell::AppHandle& app, SpeechTranscriptionStatus status, std::uint64_t duration_ms) {
    app.emit_best_effort(events().speech_state_changed, SpeechTranscriptionStateChanged{status, duration_ms});
}

std::string emit_recording_error_and_to_string(const shell::AppHandle& app, const RecordingError& error) {
    // Built once, so that the log, the event and the returned string carry the same text.
    std::string text = error.display();
    log_voice_error(text);
    app.emit_best_effort(events().recording_error, text);
    return text;
}

std::string emit_speech_error_and_to_string(const shell::AppHandle& app, const RecordingError& error) {
    std::string text = error.display();
    log_voice_error(text);
    // Differs from the recording variant only in its event key, which keeps dictation failures
    // apart from recording ones.
    app.emit_best_effort(events().speech_error, text);
    return text;
}

}  // namespace orvia::voice
