#include "plugins/voice/commands.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/json/args.hpp"
#include "platform/text/io_error.hpp"
#include "plugins/voice/errors.hpp"
#include "plugins/voice/events.hpp"
#include "plugins/voice/permissions.hpp"
#include "plugins/voice/state.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

namespace orvia::voice {

inline auto orvia_json_fields(std::type_identity<SpeechTranscriptionStartConfig>) {
    using namespace json;
    using C = SpeechTranscriptionStartConfig;
    return record<C>("SpeechTranscriptionStartConfig", field("language", &C::language), field("api_url", &C::api_url),
                     field_or_default("request_headers", &C::request_headers),
                     field("sample_rate", &C::sample_rate), field_or_default("keep_audio_file", &C::keep_audio_file));
}

namespace {

constexpr const char* TARGET = "voice::commands";
using shell::AppHandle;
using shell::CommandCall;
using shell::JsonValue;
using Kind = RecordingError::Kind;

struct StartRecordingArgs {
    std::string output_dir;
    bool capture_mic = false;
    bool capture_system = false;
};
ORVIA_JSON_RECORD(StartRecordingArgs, output_dir, capture_mic, capture_system)

struct StartTranscriptionArgs {
    std::string output_dir;
    SpeechTranscriptionStartConfig config;
};
ORVIA_JSON_RECORD(StartTranscriptionArgs, output_dir, config)

// Runs `job` (returning Result<JsonValue>) on the blocking pool.
template <class Job>
shell::asio::awaitable<Result<JsonValue>> on_blocking_pool(Job job) {
    auto request = shell::spawn_blocking(std::move(job));
    co_return co_await std::move(request);
}

std::shared_ptr<VoiceState> voice_state(const AppHandle& app) { return app.try_state<VoiceState>(); }
const VoicePlugin& plugin(const AppHandle& app) { return app.state<VoicePlugin>(); }

std::string recording_error(const AppHandle& app, Kind kind, std::string detail = {}) {
    return emit_recording_error_and_to_string(app, RecordingError(kind, std::move(detail)));
}
std::string speech_error(const AppHandle& app, Kind kind, std::string detail = {}) {
    return emit_speech_error_and_to_string(app, RecordingError(kind, std::move(detail)));
}

std::string with_channel_text(std::string_view text, std::string_view channel_text) {
    return fmt::format(fmt::runtime(text), channel_text);
}

// ---- recordings ----

Result<JsonValue> start_recording_blocking(AppHandle app, StartRecordingArgs args) {
    auto state = voice_state(app);
    const VoiceSettings& settings = plugin(app).settings;
    bool capture_system = args.capture_system;
    if (capture_system && !supports_system_audio_capture()) {
        if (!args.capture_mic) return fail("System audio capture requires a default audio output that can be recorded");
        ORVIA_WARN(TARGET,
                   "[voice_cmd] System audio capture is unavailable: the default audio output cannot be recorded; "
                   "falling back to microphone-only recording");
        capture_system = false;
    }

    auto [to_worker, commands] = channel<RecordingCommand>();
    auto [startup_sender, startup] = channel<RecordingStartup>();
    std::uint64_t run = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->starting_recording || state->active_recording || state->active_speech) {
            return fail(recording_error(app, Kind::AlreadyRecording));
        }
        run = state->next_run();
        state->starting_recording = RecordingHandle{to_worker, {}, std::chrono::steady_clock::now(), run};
        state->recording_failure.reset();  // a new session: an earlier one's failure is old news
    }

    RecordingWorkerInputs inputs{event_sink_of(app), state, run, args.output_dir, args.capture_mic, capture_system,
                                 std::move(commands), std::move(startup_sender), settings};
    try {
        std::thread(run_recording_worker, std::move(inputs)).detach();
    } catch (const std::system_error& error) {
        state->clear_recording_slots(run);
        return fail(recording_error(app, Kind::SpawnWorker, text::io_error_text(error.code().value())));
    }

    auto answer = startup.recv_for(settings.startup_timeout);
    if (answer.status == RecvStatus::Value && answer.value->ok()) {
        RecordingSessionInfo info = std::move(*answer.value).value();
        if (settings.before_session_registered) settings.before_session_registered();
        std::lock_guard lock(state->mutex);
        // A worker that ended meanwhile (cancelled, or a runtime error) has cleared its run.
        if (!state->starting_recording || state->starting_recording->run != run) {
            // Its failure, if it had one, was the start's own: no later Stop answers it.
            if (state->recording_failure && state->recording_failure->run == run) state->recording_failure.reset();
            return fail(RecordingError(Kind::StartupCancelled).display());
        }
        state->starting_recording.reset();
        state->active_recording = RecordingHandle{to_worker, info.path, std::chrono::steady_clock::now(), run};
        // Under the lock: a worker ending now clears its slot, and emits "idle", only after this.
        emit_recording_state_event(app, RecordingStatus::Recording, 0);
        return to_json(info);
    }
    if (answer.status == RecvStatus::Value) {
        state->clear_recording_slots(run);  // the worker has cleared, and emitted, already
        return fail(answer.value->error());
    }
    if (answer.status == RecvStatus::Timeout) {
        std::optional<RecordingHandle> taken;
        {
            std::lock_guard lock(state->mutex);
            if (state->starting_recording && state->starting_recording->run == run) taken.swap(state->starting_recording);
        }
        if (taken) {
            auto [reply, unread] = channel<Result<void>>();
            { auto dropped = std::move(unread); }  // no reply is awaited
            static_cast<void>(taken->commands.send(RecordingCancel{std::move(reply)}));
        }
        return fail(emit_recording_error_and_to_string(
            app, RecordingError::startup_timeout(static_cast<std::uint64_t>(settings.startup_timeout.count()))));
    }
    state->clear_recording_slots(run);
    return fail("The recording worker did not return a startup result");
}

Result<JsonValue> stop_recording_blocking(AppHandle app) {
    emit_recording_state_event(app, RecordingStatus::Stopping, 0);
    auto state = voice_state(app);
    std::optional<RecordingHandle> session;
    {
        std::lock_guard lock(state->mutex);
        session.swap(state->active_recording);
    }
    if (!session) {
        // The session ended by itself with an error (emitted then): the Stop answers it.
        if (auto failure = state->take_recording_failure()) return fail(std::move(*failure));
        return fail(recording_error(app, Kind::NotRecording));
    }
    auto [reply, answer] = channel<Result<RecordingFile>>();
    if (!session->commands.send(RecordingStop{std::move(reply)})) {
        if (auto failure = state->take_recording_failure(session->run)) return fail(std::move(*failure));
        return fail(with_channel_text("Failed to send the stop-recording command: {}", SEND_ON_CLOSED_CHANNEL));
    }
    auto file = answer.recv();
    if (!file) {
        if (auto failure = state->take_recording_failure(session->run)) return fail(std::move(*failure));
        return fail(with_channel_text("Failed to wait for the stop-recording result: {}", RECEIVE_ON_CLOSED_CHANNEL));
    }
    if (!*file) return fail(file->error());
    return to_json(file->value());
}

Result<JsonValue> cancel_recording_blocking(AppHandle app) {
    auto state = voice_state(app);
    std::optional<RecordingHandle> session;
    bool active = true;
    {
        std::lock_guard lock(state->mutex);
        session.swap(state->active_recording);
        if (!session) {
            session.swap(state->starting_recording);
            active = false;
        }
    }
    if (!session) return fail(recording_error(app, Kind::NotRecording));
    auto [reply, answer] = channel<Result<void>>();
    if (!session->commands.send(RecordingCancel{std::move(reply)})) {
        return fail(with_channel_text("Failed to send the cancel-recording command: {}", SEND_ON_CLOSED_CHANNEL));
    }
    if (!active) {
        ORVIA_INFO(TARGET,
                   "[voice_cmd] Cancelled a recording while it was still starting; cleanup will finish in the worker");
        return JsonValue(nullptr);
    }
    auto done = answer.recv();
    if (!done) return fail(with_channel_text("Failed to wait for the cancel-recording result: {}", RECEIVE_ON_CLOSED_CHANNEL));
    if (!*done) return fail(done->error());
    return JsonValue(nullptr);
}

template <class Handle>
JsonValue snapshot_of(VoiceState& state, std::optional<Handle> VoiceState::*slot) {
    StatusSnapshot snapshot;
    std::lock_guard lock(state.mutex);
    if (const auto& session = state.*slot) {
        snapshot = {RecordingStatus::Recording, elapsed_ms_since(session->started), session->file_path};
    }
    return to_json(snapshot);
}

// ---- dictations ----

Result<JsonValue> start_transcription_blocking(AppHandle app, StartTranscriptionArgs args) {
    auto state = voice_state(app);
    std::uint64_t run = 0;
    {
        std::lock_guard lock(state->mutex);
        // A dictation that is still starting counts too: two must not run side by side.
        if (state->active_speech || state->active_recording || state->starting_speech) {
            return fail(speech_error(app, Kind::TranscriptionInProgress));
        }
        run = state->next_run();
        state->starting_speech = run;
        state->speech_failure.reset();
    }
    auto [to_worker, commands] = channel<SpeechCommand>();
    auto [startup_sender, startup] = channel<SpeechStartup>();
    SpeechWorkerInputs inputs{event_sink_of(app), state, run, args.output_dir, args.config,
                              std::move(commands), std::move(startup_sender), plugin(app).settings};
    try {
        std::thread(run_transcription_worker, std::move(inputs)).detach();
    } catch (const std::system_error& error) {
        state->clear_speech_slot(run);
        return fail(speech_error(app, Kind::SpawnWorker, text::io_error_text(error.code().value())));
    }
    auto answer = startup.recv();
    if (!answer) {
        state->clear_speech_slot(run);
        return fail(with_channel_text("The speech worker did not return a startup result: {}", RECEIVE_ON_CLOSED_CHANNEL));
    }
    if (!*answer) {
        state->clear_speech_slot(run);
        return fail(answer->error());
    }
    if (plugin(app).settings.before_session_registered) plugin(app).settings.before_session_registered();
    std::lock_guard lock(state->mutex);
    // A worker that already ended (a runtime error right after its answer) has cleared its run:
    // registering the session now would leave a slot no worker serves.
    if (state->starting_speech != run) {
        if (state->speech_failure && state->speech_failure->run == run) state->speech_failure.reset();
        return fail(RecordingError(Kind::StartupCancelled).display());
    }
    state->starting_speech.reset();
    state->active_speech = SpeechHandle{to_worker, answer->value(), std::chrono::steady_clock::now(), run};
    // Under the lock: a worker ending now clears its slot, and emits "idle", only after this.
    emit_speech_state_event(app, RecordingStatus::Recording, 0);
    return JsonValue(nullptr);
}

Result<JsonValue> stop_transcription_blocking(AppHandle app) {
    emit_speech_state_event(app, RecordingStatus::Stopping, 0);
    auto state = voice_state(app);
    std::optional<SpeechHandle> session;
    {
        std::lock_guard lock(state->mutex);
        session.swap(state->active_speech);
    }
    if (!session) {
        if (auto failure = state->take_speech_failure()) return fail(std::move(*failure));
        return fail(speech_error(app, Kind::NoTranscription));
    }
    auto [reply, answer] = channel<Result<SpeechTranscriptionResult>>();
    if (!session->commands.send(SpeechStop{std::move(reply)})) {
        if (auto failure = state->take_speech_failure(session->run)) return fail(std::move(*failure));
        return fail(with_channel_text("Failed to send the stop-transcription command: {}", SEND_ON_CLOSED_CHANNEL));
    }
    auto result = answer.recv();
    if (!result) {
        if (auto failure = state->take_speech_failure(session->run)) return fail(std::move(*failure));
        return fail(with_channel_text("Failed to wait for the stop-transcription result: {}", RECEIVE_ON_CLOSED_CHANNEL));
    }
    if (!*result) return fail(result->error());
    return to_json(result->value());
}

Result<JsonValue> cancel_transcription_blocking(AppHandle app) {
    auto state = voice_state(app);
    std::optional<SpeechHandle> session;
    {
        std::lock_guard lock(state->mutex);
        session.swap(state->active_speech);
    }
    if (!session) return fail(speech_error(app, Kind::NoTranscription));
    auto [reply, answer] = channel<Result<void>>();
    if (!session->commands.send(SpeechCancel{std::move(reply)})) {
        return fail(with_channel_text("Failed to send the cancel-transcription command: {}", SEND_ON_CLOSED_CHANNEL));
    }
    auto done = answer.recv();
    if (!done) {
        return fail(with_channel_text("Failed to wait for the cancel-transcription result: {}", RECEIVE_ON_CLOSED_CHANNEL));
    }
    if (!*done) return fail(done->error());
    return JsonValue(nullptr);
}

}  // namespace

Result<JsonValue> is_macos(AppHandle&, const CommandCall&) { return JsonValue(false); }

shell::asio::awaitable<Result<JsonValue>> supports_system_audio_capture_command(AppHandle, CommandCall) {
    auto job = []() -> Result<JsonValue> { return JsonValue(supports_system_audio_capture()); };
    auto request = on_blocking_pool(std::move(job));
    co_return co_await std::move(request);
}

shell::asio::awaitable<Result<JsonValue>> check_microphone_permission(AppHandle, CommandCall) {
    auto job = []() -> Result<JsonValue> { return JsonValue(microphone_available()); };
    auto request = on_blocking_pool(std::move(job));
    co_return co_await std::move(request);
}

shell::asio::awaitable<Result<JsonValue>> request_microphone_permission(AppHandle app, CommandCall) {
    auto job = [app]() -> Result<JsonValue> {
        const auto& settings = plugin(app).settings;
        return JsonValue(request_microphone_access(settings.permission_checks, settings.permission_interval));
    };
    auto request = on_blocking_pool(std::move(job));
    co_return co_await std::move(request);
}

shell::asio::awaitable<Result<JsonValue>> open_microphone_settings(AppHandle app, CommandCall) {
    const auto& voice = plugin(app);
    if (auto opened = open_settings(voice.opener, voice.settings, SettingsPane::Microphone); !opened) {
        co_return fail(opened.error());
    }
    co_return JsonValue(nullptr);
}

shell::asio::awaitable<Result<JsonValue>> check_audio_capture_permission_command(AppHandle, CommandCall) {
    auto job = []() -> Result<JsonValue> { return JsonValue(check_audio_capture_permission()); };
    auto request = on_blocking_pool(std::move(job));
    co_return co_await std::move(request);
}

shell::asio::awaitable<Result<JsonValue>> open_audio_capture_settings(AppHandle app, CommandCall) {
    auto job = [app]() -> Result<JsonValue> {
        const auto& voice = plugin(app);
        if (supports_system_audio_capture()) {
            ORVIA_TRY(open_settings(voice.opener, voice.settings, SettingsPane::AudioCapture));
        }
        return JsonValue(nullptr);
    };
    auto request = on_blocking_pool(std::move(job));
    co_return co_await std::move(request);
}

shell::asio::awaitable<Result<JsonValue>> get_recording_status(AppHandle app, CommandCall) {
    co_return snapshot_of(*voice_state(app), &VoiceState::active_recording);
}

shell::asio::awaitable<Result<JsonValue>> start_recording(AppHandle app, CommandCall call) {
    auto args = json::read_args<StartRecordingArgs>(call.args, call.name);
    if (!args) co_return fail(args.error());
    auto job = [app, args = std::move(args.value())] { return start_recording_blocking(app, args); };
    auto request = on_blocking_pool(std::move(job));
    co_return co_await std::move(request);
}

shell::asio::awaitable<Result<JsonValue>> stop_recording(AppHandle app, CommandCall) {
    auto job = [app] { return stop_recording_blocking(app); };
    auto request = on_blocking_pool(std::move(job));
    co_return co_await std::move(request);
}

shell::asio::awaitable<Result<JsonValue>> cancel_recording(AppHandle app, CommandCall) {
    auto job = [app] { return cancel_recording_blocking(app); };
    auto request = on_blocking_pool(std::move(job));
    co_return co_await std::move(request);
}

shell::asio::awaitable<Result<JsonValue>> get_transcription_status(AppHandle app, CommandCall) {
    co_return snapshot_of(*voice_state(app), &VoiceState::active_speech);
}

shell::asio::awaitable<Result<JsonValue>> start_transcription(AppHandle app, CommandCall call) {
    auto args = json::read_args<StartTranscriptionArgs>(call.args, call.name);
    if (!args) co_return fail(args.error());
    auto job = [app, args = std::move(args.value())] { return start_transcription_blocking(app, args); };
    auto request = on_blocking_pool(std::move(job));
    co_return co_await std::move(request);
}

shell::asio::awaitable<Result<JsonValue>> stop_transcription(AppHandle app, CommandCall) {
    auto job = [app] { return stop_transcription_blocking(app); };
    auto request = on_blocking_pool(std::move(job));
    co_return co_await std::move(request);
}

shell::asio::awaitable<Result<JsonValue>> cancel_transcription(AppHandle app, CommandCall) {
    auto job = [app] { return cancel_transcription_blocking(app); };
    auto request = on_blocking_pool(std::move(job));
    co_return co_await std::move(request);
}

}  // namespace orvia::voice
