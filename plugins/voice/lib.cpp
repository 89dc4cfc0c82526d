#include "plugins/voice/lib.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/shell/app.hpp"
#include "plugins/voice/commands.hpp"
#include "plugins/voice/state.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#ifndef ORVIA_SOUND_SETTINGS_PROGRAM
#define ORVIA_SOUND_SETTINGS_PROGRAM "pavucontrol"
#endif
#ifndef ORVIA_MICROPHONE_SETTINGS_ARGS
#define ORVIA_MICROPHONE_SETTINGS_ARGS "--tab=4"
#endif
#ifndef ORVIA_AUDIO_CAPTURE_SETTINGS_ARGS
#define ORVIA_AUDIO_CAPTURE_SETTINGS_ARGS "--tab=2"
#endif

namespace orvia::voice {

namespace {

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        if (end > at) out.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Waits for one reply up to `deadline`; what the exit log says of it.
template <class Value>
std::string outcome(Receiver<Result<Value>>& reply, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto answer = reply.recv_for(std::max(left, std::chrono::milliseconds(0)));
    if (answer.status == RecvStatus::Timeout) return "not finished in time";
    if (answer.status == RecvStatus::Closed) return "ended already";
    if (!answer.value->ok()) return "failed: " + answer.value->error().message;
    return "finished";
}

// The final exit with a session running: a recording is stopped (its WAV finalised and kept), a
// dictation is finished without its upload (one still starting too, once its worker has
// answered), a recording still starting is cancelled; within `exit_bound` in all, since the
// process ends right after. Otherwise the file would keep a header that describes no samples.
void finish_sessions_on_exit(shell::AppHandle& app) {
    auto state = app.try_state<VoiceState>();
    auto voice = app.try_state<VoicePlugin>();
    if (!state || !voice) return;
    std::optional<RecordingHandle> recording, starting;
    std::optional<SpeechHandle> speech;
    {
        std::lock_guard lock(state->mutex);
        recording.swap(state->active_recording);
        starting.swap(state->starting_recording);
        speech.swap(state->active_speech);
        // Its start command then answers "cancelled"; the worker reads the finish after its answer.
        if (!speech) speech.swap(state->starting_speech);
    }
    if (!recording && !starting && !speech) return;
    const auto deadline = std::chrono::steady_clock::now() + voice->settings.exit_bound;
    std::optional<Receiver<Result<RecordingFile>>> recording_reply;
    std::optional<Receiver<Result<void>>> starting_reply, speech_reply;
    if (recording) {
        auto [reply, answer] = channel<Result<RecordingFile>>();
        if (recording->commands.send(RecordingStop{std::move(reply)})) recording_reply.emplace(std::move(answer));
    }
    if (starting) {
        auto [reply, answer] = channel<Result<void>>();
        if (starting->commands.send(RecordingCancel{std::move(reply)})) starting_reply.emplace(std::move(answer));
    }
    if (speech) {
        auto [reply, answer] = channel<Result<void>>();
        if (speech->commands.send(SpeechFinish{std::move(reply)})) speech_reply.emplace(std::move(answer));
    }
    if (recording) {
        ORVIA_INFO("voice::commands", "[voice_cmd] Stopped the recording at exit: {}: {}", recording->file_path,
                   recording_reply ? outcome(*recording_reply, deadline) : std::string("ended already"));
    }
    if (starting) {
        ORVIA_INFO("voice::commands", "[voice_cmd] Cancelled the starting recording at exit: {}",
                   starting_reply ? outcome(*starting_reply, deadline) : std::string("ended already"));
    }
    if (speech) {
        ORVIA_INFO("voice::commands", "[voice_cmd] Finished the dictation at exit without its upload: {}: {}",
                   speech->file_path.empty() ? std::string("(still starting)") : speech->file_path,
                   speech_reply ? outcome(*speech_reply, deadline) : std::string("ended already"));
    }
    // Within the same bound: a worker not done by then is joined when the plugin's state goes,
    // if it ever goes before the process ends.
    for (const auto& run : {recording ? recording->run : 0, starting ? starting->run : 0, speech ? speech->run : 0}) {
        if (run != 0) voice->workers->threads.join(run, deadline);
    }
    // And what ended earlier without anyone joining it (a start that timed out, say).
    voice->workers->threads.reap();
}

}  // namespace

VoiceSettings default_settings() {
    VoiceSettings settings;
    settings.settings_program = ORVIA_SOUND_SETTINGS_PROGRAM;
    settings.microphone_settings_args = words(ORVIA_MICROPHONE_SETTINGS_ARGS);
    settings.audio_capture_settings_args = words(ORVIA_AUDIO_CAPTURE_SETTINGS_ARGS);
    return settings;
}

std::unique_ptr<shell::Plugin> init() { return init(default_settings()); }

std::unique_ptr<shell::Plugin> init(VoiceSettings settings) {
    return shell::PluginBuilder(PLUGIN_NAME)
        .setup([settings = std::move(settings)](shell::AppHandle& app) -> Result<void> {
            // A VoiceState registered already stays.
            app.manage(std::make_shared<VoiceState>());
            shell::opener::OpenerSettings opener;
            opener.program = settings.settings_program;
            app.manage(std::make_shared<VoicePlugin>(
                VoicePlugin{settings, shell::opener::Opener(app.runtime().executor(), opener),
                            std::make_unique<VoiceWorkers>(app.try_state<VoiceState>())}));
            return {};
        })
        .commands(command_set().table())
        .on_run_event([](shell::AppHandle& app, const shell::RunEvent& event) {
            if (std::holds_alternative<shell::ExitEvent>(event)) finish_sessions_on_exit(app);
        })
        .build();
}

}  // namespace orvia::voice
