#include "plugins/voice/events.hpp"

#include <array>

namespace orvia::voice {

std::string_view wire_name(RecordingStatus status) {
    static constexpr std::array<std::string_view, 3> k_names{"idle", "recording", "stopping"};
    return k_names[static_cast<size_t>(status)];
}

shell::JsonValue state_changed_payload(RecordingStatus status, std::uint64_t duration_ms) {
    shell::JsonValue payload = shell::JsonValue::object();
    payload["status"] = std::string(wire_name(status));
    payload["durationMs"] = duration_ms;
    return payload;
}

void emit_recording_state_event(const shell::AppHandle& app, RecordingStatus status, std::uint64_t duration_ms) {
    static_cast<void>(app.emit(RECORDING_STATE_CHANGED, state_changed_payload(status, duration_ms)));
}

void emit_speech_state_event(const shell::AppHandle& app, RecordingStatus status, std::uint64_t duration_ms) {
    static_cast<void>(app.emit(SPEECH_STATE_CHANGED, state_changed_payload(status, duration_ms)));
}

std::string emit_recording_error_and_to_string(const shell::AppHandle& app, const RecordingError& error) {
    std::string text = error.display();
    static_cast<void>(app.emit(RECORDING_ERROR, text));
    return text;
}

std::string emit_speech_error_and_to_string(const shell::AppHandle& app, const RecordingError& error) {
    std::string text = error.display();
    static_cast<void>(app.emit(SPEECH_ERROR, text));
    return text;
}

}  // namespace orvia::voice
