#pragma once
// VoiceState: which recording and dictation sessions exist, and what passes between a session
// command and its worker thread. One lock over the slots, held only while slots are read or
// written, never across a thread start, a send or a wait.
//
// Every session has a run number of its own. A worker clears only the slots that still hold its
// own run, so a session registered between a worker's last reply and its clearing keeps its slot.

#include "platform/base/result.hpp"
#include "plugins/voice/channel.hpp"
#include "plugins/voice/events.hpp"
#include "plugins/voice/transcription.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace orvia::voice {

// ---- messages to a worker, each with its one-value reply channel ----

struct RecordingStop {
    Sender<Result<RecordingFile>> reply;
};
struct RecordingCancel {
    Sender<Result<void>> reply;
};
using RecordingCommand = std::variant<RecordingStop, RecordingCancel>;

struct SpeechStop {
    Sender<Result<SpeechTranscriptionResult>> reply;
};
struct SpeechCancel {
    Sender<Result<void>> reply;
};
// The final exit: the capture is finished and its file kept, without the upload.
struct SpeechFinish {
    Sender<Result<void>> reply;
};
using SpeechCommand = std::variant<SpeechStop, SpeechCancel, SpeechFinish>;

// The start-up value: the session's file, or the failure text (emitted by the worker already).
using RecordingStartup = Result<RecordingSessionInfo>;
using SpeechStartup = Result<std::string>;  // the dictation file's path

// A session as the commands see it.
template <class Command>
struct SessionHandle {
    Sender<Command> commands;
    std::string file_path;  // empty while a recording starts
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::uint64_t run = 0;
};
using RecordingHandle = SessionHandle<RecordingCommand>;
using SpeechHandle = SessionHandle<SpeechCommand>;

class VoiceState {
public:
    std::mutex mutex;
    std::optional<RecordingHandle> starting_recording;
    std::optional<RecordingHandle> active_recording;
    std::optional<SpeechHandle> active_speech;
    // A dictation whose worker has not answered yet: a second one is refused meanwhile, and the
    // final exit can still reach it.
    std::optional<SpeechHandle> starting_speech;

    // A session that ended by itself with a runtime error: the Stop that comes after it answers
    // that error (once) instead of a finished file.
    struct Failure {
        std::uint64_t run = 0;
        std::string text;
    };
    std::optional<Failure> recording_failure;
    std::optional<Failure> speech_failure;
    // A recording that ended by itself at the WAV size limit, its file finalised and kept: the
    // Stop that comes after it answers that file (once).
    struct Kept {
        std::uint64_t run = 0;
        RecordingFile file;
    };
    std::optional<Kept> recording_kept;

    std::uint64_t next_run() { return ++m_runs; }

    // The last step of every recording worker: the recording slots of its run become empty;
    // `failure` is what ended it, if a runtime error did; `kept` the file it kept at the size limit.
    void clear_recording_slots(std::uint64_t run, std::optional<std::string> failure = std::nullopt,
                               std::optional<RecordingFile> kept = std::nullopt);
    // The last step of every dictation worker.
    void clear_speech_slot(std::uint64_t run, std::optional<std::string> failure = std::nullopt);
    // Every session's handle out of its slot: each worker then finds its command channel closed
    // and cancels its session.
    void release_sessions();
    // The failure a session of `run` (any run when none is given) ended with, taken out.
    std::optional<std::string> take_recording_failure(std::optional<std::uint64_t> run = std::nullopt);
    std::optional<std::string> take_speech_failure(std::optional<std::uint64_t> run = std::nullopt);
    std::optional<RecordingFile> take_recording_kept(std::optional<std::uint64_t> run = std::nullopt);

private:
    std::atomic<std::uint64_t> m_runs{0};
};

// Milliseconds since `started`, rounded down; 0 when the clock reads earlier.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started);

}  // namespace orvia::voice
