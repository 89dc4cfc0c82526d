#include "plugins/voice/state.hpp"

namespace orvia::voice {

void VoiceState::clear_recording_slots() {
    std::lock_guard lock(mutex);
    starting_recording.reset();
    active_recording.reset();
}

void VoiceState::clear_speech_slot() {
    std::lock_guard lock(mutex);
    active_speech.reset();
}

}  // namespace orvia::voice
