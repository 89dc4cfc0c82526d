#include "plugins/voice/state.hpp"

namespace orvia::voice {

void VoiceState::clear_recording_slots(std::uint64_t run) {
    std::optional<RecordingHandle> starting, active;  // dropped outside the lock
    std::lock_guard lock(mutex);
    if (starting_recording && starting_recording->run == run) starting.swap(starting_recording);
    if (active_recording && active_recording->run == run) active.swap(active_recording);
}

void VoiceState::clear_speech_slot(std::uint64_t run) {
    std::optional<SpeechHandle> active;
    std::lock_guard lock(mutex);
    if (active_speech && active_speech->run == run) active.swap(active_speech);
    if (starting_speech == run) starting_speech.reset();
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started) {
    auto passed = std::chrono::steady_clock::now() - started;
    if (passed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(passed).count());
}

}  // namespace orvia::voice
