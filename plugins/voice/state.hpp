#pragma once
// VoiceState: which recording and dictation sessions exist. One lock over three slots, held
// only while slots are read or written.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace orvia::voice {

// A session as the commands see it: its file and when it started. The session's command
// channel to its worker joins it with the session commands.
struct SessionHandle {
    std::string file_path;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

class VoiceState {
public:
    std::mutex mutex;
    std::optional<SessionHandle> starting_recording;
    std::optional<SessionHandle> active_recording;
    std::optional<SessionHandle> active_speech;

    // The last step of every recording worker: both recording slots become empty.
    void clear_recording_slots();
    // The last step of every dictation worker.
    void clear_speech_slot();
};

}  // namespace orvia::voice
