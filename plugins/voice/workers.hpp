#pragma once
// The two worker bodies: one per recording ("orvia-recording-worker") and one per dictation
// ("orvia-speech-worker"), both on the skeleton of worker.hpp. A worker owns its session from
// start to end: it answers once on the start-up channel, serves Stop and Cancel from its command
// channel while it watches the runtime-error channel of its audio threads, and clears its own
// slots last.

#include "plugins/voice/recording.hpp"
#include "plugins/voice/state.hpp"
#include "plugins/voice/transcription.hpp"

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvia::voice {

// What a build or a test may change; the defaults are the product's.
struct VoiceSettings {
    std::chrono::milliseconds startup_timeout{8000};  // start_recording's wait for its worker
    std::chrono::milliseconds command_wait{120};      // how late a worker notices a runtime error
    // How long the final exit waits for a running session to finish its file.
    std::chrono::milliseconds exit_bound{1000};
    // The largest data chunk a session's WAV file may hold; the format's limit but in tests.
    std::uint64_t wav_data_limit = WavWriter::MAX_DATA_BYTES;
    WarmupTimings warmup;
    UploadOptions upload;
    int permission_checks = 20;
    std::chrono::milliseconds permission_interval{150};
    // The desktop's sound settings, started for the two settings commands.
    std::string settings_program;
    std::vector<std::string> microphone_settings_args;
    std::vector<std::string> audio_capture_settings_args;
    // Tests only: runs in a start command between the worker's answer and the registration of
    // its session (where a worker that ends at once races the command).
    std::function<void()> before_session_registered;
};

struct RecordingWorkerInputs {
    EventSink events;
    std::shared_ptr<VoiceState> state;
    std::uint64_t run = 0;
    std::string output_dir;
    bool capture_mic = false;
    bool capture_system = false;
    Receiver<RecordingCommand> commands;
    Sender<RecordingStartup> startup;
    VoiceSettings settings;
};
void run_recording_worker(RecordingWorkerInputs inputs);

struct SpeechWorkerInputs {
    EventSink events;
    std::shared_ptr<VoiceState> state;
    std::uint64_t run = 0;
    std::string output_dir;
    SpeechTranscriptionStartConfig config;
    Receiver<SpeechCommand> commands;
    Sender<SpeechStartup> startup;
    VoiceSettings settings;
};
void run_transcription_worker(SpeechWorkerInputs inputs);

// ---- shared by both workers ----

// outputDir with every missing parent; the CreateOutputDir text on failure.
Result<void> create_output_folder(const std::string& folder);
// "<prefix>-%Y%m%d-%H%M%S" in local time.
std::string session_stem(std::string_view prefix);
// A new WAV file "<stem>.wav" in `folder`, never replacing a file: a name taken already (a
// session started in the same second) becomes "<stem>-1.wav", "<stem>-2.wav", ...
struct CreatedWav {
    std::string file_name;
    std::string path;       // as created
    std::string path_text;  // for the interface: invalid UTF-8 replaced
    WavWriter writer;
};
Result<CreatedWav> create_session_wav(const std::string& folder, const std::string& stem, std::uint32_t rate,
                                      std::uint64_t data_limit = WavWriter::MAX_DATA_BYTES);

// The writer out of its slot (a late callback then writes nothing); none when there is none.
std::optional<WavWriter> take_writer(const SharedWavWriter& slot);

// A session's duration: from the microphone's first samples (a waking device may capture
// nothing for a while, and the duration counts audio the file holds); 0 when none came.
std::uint64_t capture_duration_ms(const audio::InputStream* microphone,
                                  std::chrono::steady_clock::time_point fallback_start);

}  // namespace orvia::voice
