/*
 * Holds the shared session state that workers clear when they end, and from which a stored failure
 * or kept file is later collected. Each session is known by its run number, which is checked
 * before a worker's handles are removed. Access to the slots goes through one mutex. Results are
 * handed out once: taking one empties its slot.
 */
#include "plugins/voice/state.hpp"

namespace orvia::voice {

namespace {
// Locks nothing itself, so the caller must hold the state's mutex. Without a run it takes whatever
// is stored; with one, a failure of another run stays in place.
std::optional<std::string> take_failure(std::optional<VoiceState::Failure>& slot, std::optional<std::uint64_t> run) {
    if (!slot || (run && slot->run != *run)) return std::nullopt;
    std::string text = std::move(slot->text);
    slot.reset();
    return text;
}
}  // namespace

void VoiceState::clear_recording_slots(std::uint64_t run, std::optional<std::string> failure,
                                       std::optional<RecordingFile> kept) {
    std::optional<RecordingHandle> starting, active;  // dropped outside the lock
    std::lock_guard lock(mutex);
    // A worker that ends late, say run 4 while run 5 holds the slot, must not remove the newer
    // session's handle.
    if (starting_recording && starting_recording->run == run) starting.swap(starting_recording);
    if (active_recording && active_recording->run == run) active.swap(active_recording);
    // Without a new failure an older one stays stored until it is taken or replaced.
    if (failure) recording_failure = Failure{run, std::move(*failure)};
    if (kept) recording_kept = Kept{run, std::move(*kept)};
}

void VoiceState::clear_speech_slot(std::uint64_t run, std::optional<std::string> failure) {
    std::optional<SpeechHandle> active, starting;
    std::lock_guard lock(mutex);
    if (active_speech && active_speech->run == run) active.swap(active_speech);
    if (starting_speech && starting_speech->run == run) starting.swap(starting_speech);
    if (failure) speech_failure = Failure{run, std::move(*failure)};
}

// Empties the handle slots whatever their run; stored failures and a kept file remain.
void VoiceState::release_sessions() {
    std::optional<RecordingHandle> starting, active;  // dropped outside the lock
    std::optional<SpeechHandle> speech, starting_dictation;
    std::lock_guard lock(mutex);
    starting.swap(starting_recording);
    active.swap(active_recording);
    speech.swap(active_speech);
    starting_dictation.swap(starting_speech);
}

std::optional<std::string> VoiceState::take_recording_failure(std::optional<std::uint64_t> run) {
    std::lock_guard lock(mutex);
    return take_failure(recording_failure, run);
}

std::optional<std::string> VoiceState::take_speech_failure(std::optional<std::uint64_t> run) {
    std::lock_guard lock(mutex);
    return take_failure(speech_failure, run);
}

std::optional<RecordingFile> VoiceState::take_recording_kept(std::optional<std::uint64_t> run) {
    std::lock_guard lock(mutex);
    if (!recording_kept || (run && recording_kept->run != *run)) return std::nullopt;
    RecordingFile file = std::move(recording_kept->file);
    recording_kept.reset();
    return file;
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started) {
    auto passed = std::chrono::steady_clock::now() - started;
    // A start later than now would turn into a huge number in the unsigned cast. Part milliseconds
    // are cut off: 1.9 ms gives 1.
    if (passed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(passed).count());
}

}  // namespace orvia::voice
