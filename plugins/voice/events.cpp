#include "plugins/voice/events.hpp"

#include "plugins/voice/recording.hpp"

#include <array>

namespace orvia::voice {

std::string_view wire_name(RecordingStatus status) {
    static constexpr std::array<std::string_view, 3> NAMES{"idle", "recording", "stopping"};
    return NAMES[static_cast<size_t>(status)];
}

shell::JsonValue state_changed_payload(RecordingStatus status, std::uint64_t duration_ms) {
    shell::JsonValue payload = shell::JsonValue::object();
    payload["status"] = std::string(wire_name(status));
    payload["durationMs"] = duration_ms;
    return payload;
}

shell::JsonValue to_json(const RecordingSessionInfo& info) {
    shell::JsonValue json = shell::JsonValue::object();
    json["fileName"] = info.file_name;
    json["path"] = info.path;
    return json;
}

shell::JsonValue to_json(const RecordingFile& file) {
    shell::JsonValue json = shell::JsonValue::object();
    json["fileName"] = file.file_name;
    json["mimeType"] = file.mime_type;
    json["fileSize"] = file.file_size;
    json["path"] = file.path;
    json["durationMs"] = file.duration_ms;
    return json;
}

shell::JsonValue to_json(const StatusSnapshot& snapshot) {
    shell::JsonValue json = shell::JsonValue::object();
    json["status"] = std::string(wire_name(snapshot.status));
    json["durationMs"] = snapshot.duration_ms;
    json["activeFilePath"] = snapshot.active_file_path ? shell::JsonValue(*snapshot.active_file_path) : shell::JsonValue();
    return json;
}

shell::JsonValue to_json(const SpeechTranscriptionResult& result) {
    shell::JsonValue json = shell::JsonValue::object();
    json["text"] = result.text;
    json["filePath"] = result.file_path ? shell::JsonValue(*result.file_path) : shell::JsonValue();
    json["durationMs"] = result.duration_ms;
    return json;
}

shell::JsonValue warning_payload(std::string_view code, std::string_view message) {
    shell::JsonValue json = shell::JsonValue::object();
    json["code"] = std::string(code);
    json["message"] = std::string(message);
    return json;
}

void emit_recording_state_event(const shell::AppHandle& app, RecordingStatus status, std::uint64_t duration_ms) {
    static_cast<void>(app.emit(RECORDING_STATE_CHANGED, state_changed_payload(status, duration_ms)));
}

void emit_speech_state_event(const shell::AppHandle& app, RecordingStatus status, std::uint64_t duration_ms) {
    static_cast<void>(app.emit(SPEECH_STATE_CHANGED, state_changed_payload(status, duration_ms)));
}

std::string emit_recording_error_and_to_string(const shell::AppHandle& app, const RecordingError& error) {
    std::string text = error.display();
    log_voice_error(text);
    static_cast<void>(app.emit(RECORDING_ERROR, text));
    return text;
}

std::string emit_speech_error_and_to_string(const shell::AppHandle& app, const RecordingError& error) {
    std::string text = error.display();
    log_voice_error(text);
    static_cast<void>(app.emit(SPEECH_ERROR, text));
    return text;
}

}  // namespace orvia::voice
