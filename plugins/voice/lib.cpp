#include "plugins/voice/lib.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/shell/app.hpp"
#include "plugins/voice/commands.hpp"
#include "plugins/voice/state.hpp"

#include <algorithm>
#include <chrono>

#include <array>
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

using SyncBody = Result<shell::JsonValue> (*)(shell::AppHandle&, const shell::CommandCall&);
using AsyncBody = shell::asio::awaitable<Result<shell::JsonValue>> (*)(shell::AppHandle, shell::CommandCall);

struct Command {
    CommandSignature signature;
    std::variant<SyncBody, AsyncBody> body;
};

constexpr std::array<CommandArgument, 3> START_RECORDING_ARGS{{
    {"outputDir", "string"}, {"captureMic", "boolean"}, {"captureSystem", "boolean"}}};
constexpr std::array<CommandArgument, 2> START_TRANSCRIPTION_ARGS{{
    {"outputDir", "string"}, {"config", "SpeechTranscriptionStartConfig"}}};

constexpr std::string_view CAPTURE_SETTINGS_DOC =
    "Opens the system-audio capture settings: on this desktop the sound settings program, at its recording "
    "streams.";

// The one list of the plugin's commands, in the order the interface's bindings show them.
const std::array<Command, 15> COMMANDS{{
    {{"is_macos", false, {}, "boolean", {}}, SyncBody(is_macos)},
    {{"supports_system_audio_capture", true, {}, "boolean", {}}, AsyncBody(supports_system_audio_capture_command)},
    {{"check_microphone_permission", true, {}, "boolean", {}}, AsyncBody(check_microphone_permission)},
    {{"request_microphone_permission", true, {}, "boolean", {}}, AsyncBody(request_microphone_permission)},
    {{"open_microphone_settings", true, {}, "null", {}}, AsyncBody(open_microphone_settings)},
    {{"check_audio_capture_permission", true, {}, "boolean", {}}, AsyncBody(check_audio_capture_permission_command)},
    {{"open_audio_capture_settings", true, {}, "null", CAPTURE_SETTINGS_DOC}, AsyncBody(open_audio_capture_settings)},
    {{"get_recording_status", true, {}, "RecordingStatusSnapshot", {}}, AsyncBody(get_recording_status)},
    {{"start_recording", true, START_RECORDING_ARGS, "RecordingSessionInfo", {}}, AsyncBody(start_recording)},
    {{"stop_recording", true, {}, "RecordingFile", {}}, AsyncBody(stop_recording)},
    {{"cancel_recording", true, {}, "null", {}}, AsyncBody(cancel_recording)},
    {{"get_transcription_status", true, {}, "SpeechTranscriptionStatusSnapshot", {}},
     AsyncBody(get_transcription_status)},
    {{"start_transcription", true, START_TRANSCRIPTION_ARGS, "null", {}}, AsyncBody(start_transcription)},
    {{"stop_transcription", true, {}, "SpeechTranscriptionResult", {}}, AsyncBody(stop_transcription)},
    {{"cancel_transcription", true, {}, "null", {}}, AsyncBody(cancel_transcription)},
}};

const std::array<CommandSignature, 15> SIGNATURES = [] {
    std::array<CommandSignature, 15> signatures{};
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) signatures[i] = COMMANDS[i].signature;
    return signatures;
}();

constexpr std::array<PayloadField, 2> SESSION_INFO{{{"fileName", "string", false}, {"path", "string", false}}};
constexpr std::array<PayloadField, 5> RECORDING_FILE{{{"fileName", "string", false},
                                                        {"mimeType", "string", false},
                                                        {"fileSize", "number", false},
                                                        {"path", "string", false},
                                                        {"durationMs", "number", false}}};
constexpr std::array<PayloadField, 0> NO_FIELDS{};
constexpr std::array<PayloadField, 3> SNAPSHOT{{{"status", "RecordingStatus", false},
                                                  {"durationMs", "number", false},
                                                  {"activeFilePath", "string | null", false}}};
constexpr std::array<PayloadField, 3> SPEECH_SNAPSHOT{{{"status", "SpeechTranscriptionStatus", false},
                                                         {"durationMs", "number", false},
                                                         {"activeFilePath", "string | null", false}}};
constexpr std::array<PayloadField, 3> SPEECH_RESULT{{{"text", "string", false},
                                                       {"filePath", "string | null", false},
                                                       {"durationMs", "number", false}}};
constexpr std::array<PayloadField, 5> START_CONFIG{{{"language", "string | null", true},
                                                      {"apiUrl", "string", false},
                                                      {"requestHeaders", "Record<string, string>", true},
                                                      {"sampleRate", "string", false},
                                                      {"keepAudioFile", "boolean", true}}};

constexpr std::array<PayloadType, 8> PAYLOADS{{
    {"RecordingSessionInfo", SESSION_INFO, "The recording being written: its file name and full path."},
    {"RecordingFile", RECORDING_FILE, "A finished recording; mimeType is always \"audio/wav\"."},
    {"RecordingStatus", NO_FIELDS, "\"idle\", \"recording\" or \"stopping\"."},
    {"RecordingStatusSnapshot", SNAPSHOT, "The recording state as get_recording_status reads it."},
    {"SpeechTranscriptionStatus", NO_FIELDS,
     "The back-end state of a dictation, kept apart from recordings: a recording yields an attachment, "
     "dictation yields text."},
    {"SpeechTranscriptionStatusSnapshot", SPEECH_SNAPSHOT, "The dictation state as get_transcription_status reads it."},
    {"SpeechTranscriptionResult", SPEECH_RESULT, "The text of a dictation; filePath is null once the file is deleted."},
    {"SpeechTranscriptionStartConfig", START_CONFIG,
     "What the interface passes to start a dictation; policy stays in the interface, the native side checks the "
     "floor and executes."},
}};

shell::CommandTable command_table() {
    shell::CommandTable table;
    for (const auto& command : COMMANDS) {
        const std::string name(command.signature.name);
        if (auto* sync = std::get_if<SyncBody>(&command.body)) {
            table.push_back(shell::sync_command(name, *sync));
        } else {
            table.push_back(shell::async_command(name, std::get<AsyncBody>(command.body)));
        }
    }
    return table;
}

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
// dictation is finished without its upload, one still starting is cancelled; within
// `exit_bound` in all, since the process ends right after. Otherwise the file would keep a
// header that describes no samples.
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
                   speech->file_path, speech_reply ? outcome(*speech_reply, deadline) : std::string("ended already"));
    }
}

}  // namespace

VoiceSettings default_settings() {
    VoiceSettings settings;
    settings.settings_program = ORVIA_SOUND_SETTINGS_PROGRAM;
    settings.microphone_settings_args = words(ORVIA_MICROPHONE_SETTINGS_ARGS);
    settings.audio_capture_settings_args = words(ORVIA_AUDIO_CAPTURE_SETTINGS_ARGS);
    return settings;
}

std::span<const CommandSignature> command_catalogue() { return SIGNATURES; }
std::span<const PayloadType> payload_catalogue() { return PAYLOADS; }

std::unique_ptr<shell::Plugin> init() { return init(default_settings()); }

std::unique_ptr<shell::Plugin> init(VoiceSettings settings) {
    return shell::PluginBuilder(PLUGIN_NAME)
        .setup([settings = std::move(settings)](shell::AppHandle& app) -> Result<void> {
            // A VoiceState registered already stays.
            app.manage(std::make_shared<VoiceState>());
            shell::opener::OpenerSettings opener;
            opener.program = settings.settings_program;
            app.manage(std::make_shared<VoicePlugin>(
                VoicePlugin{settings, shell::opener::Opener(app.runtime().executor(), opener)}));
            return {};
        })
        .commands(command_table())
        .on_run_event([](shell::AppHandle& app, const shell::RunEvent& event) {
            if (std::holds_alternative<shell::ExitEvent>(event)) finish_sessions_on_exit(app);
        })
        .build();
}

}  // namespace orvia::voice
