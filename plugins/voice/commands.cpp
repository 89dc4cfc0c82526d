/*
 * Runs recordings and dictations as sessions, each on a worker thread of its own that the commands
 * reach through channels. A start claims the "starting" slot in VoiceState, launches the worker,
 * waits for its startup answer and then moves the session to the "active" slot. Stop and cancel
 * take the handle out of its slot, send a command carrying a reply channel and, for an active
 * session, wait for the answer and join the thread. The state's mutex guards the slots, and a run
 * number tells a session's own slot and outcome from those of another. Bodies that may block go to
 * the blocking pool.
 */
#include "plugins/voice/commands.hpp"

#include "plugins/voice/lib.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/json/args.hpp"
#include "platform/text/io_error.hpp"
#include "plugins/voice/errors.hpp"
#include "plugins/voice/events.hpp"
#include "plugins/voice/permissions.hpp"
#include "plugins/voice/state.hpp"

#include <fmt/format.h>

#include <system_error>

namespace orvia::voice {

namespace {

constexpr const char* TARGET = "voice::commands";
using shell::AppHandle;
using shell::NoArgs;
using Kind = RecordingError::Kind;
template <class T>
using Reply = shell::asio::awaitable<Result<T>>;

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

// A command whose body waits: it runs on the blocking pool, after the arguments are read.
template <class Args, class T>
shell::Command pooled(std::string name, std::string documentation, Result<T> (*body)(AppHandle, const Args&)) {
    // The arguments are moved into the job, so the body can take them by reference on the pool
    // thread while this coroutine is suspended. The body itself is a plain function pointer, so
    // commands given to pooled cannot carry state.
    return shell::task<Args>(std::move(name), std::move(documentation), [body](AppHandle app, Args args) -> Reply<T> {
        auto job = [body, app = std::move(app), args = std::move(args)]() -> Result<T> { return body(app, args); };
        auto request = shell::spawn_blocking(std::move(job));
        co_return co_await std::move(request);
    });
}

// Null when the state is not registered. The commands here dereference it without a test, so it
// has to be managed before any of them runs.
std::shared_ptr<VoiceState> voice_state(const AppHandle& app) { return app.try_state<VoiceState>(); }
const VoicePlugin& plugin(const AppHandle& app) { return app.state<VoicePlugin>(); }
WorkerThreads& workers(const AppHandle& app) { return plugin(app).workers->threads; }

// Does two things at once: emits the error event and returns the text for the command's own
// failure. Paths that return RecordingError(...).display() instead, as for a cancelled start, fail
// without an event from here.
std::string recording_error(const AppHandle& app, Kind kind, std::string detail = {}) {
    return emit_recording_error_and_to_string(app, RecordingError(kind, std::move(detail)));
}
std::string speech_error(const AppHandle& app, Kind kind, std::string detail = {}) {
    return emit_speech_error_and_to_string(app, RecordingError(kind, std::move(detail)));
}

// The text arrives as a parameter, so fmt cannot check it at compile time and needs fmt::runtime.
// It gets a single argument; a text asking for a second one would throw when formatted.
std::string with_channel_text(std::string_view text, std::string_view channel_text) {
    return fmt::format(fmt::runtime(text), channel_text);
}

// ---- recordings ----

Result<RecordingSessionInfo> start_recording(AppHandle app, const StartRecordingArgs& args) {
    auto state = voice_state(app);
    const VoiceSettings& settings = plugin(app).settings;
    // Settled before any slot is claimed, so the failure below has nothing to undo. With both
    // sources asked for and no system capture, the session goes on with the microphone alone; with
    // system audio only, there would be nothing left to record.
    bool capture_system = args.capture_system;
    if (capture_system && !supports_system_audio_capture()) {
        if (!args.capture_mic) return fail("System audio capture requires a default audio output that can be recorded");
        ORVIA_WARN(TARGET,
                   "[voice_cmd] System audio capture is unavailable: the default audio output cannot be recorded; "
                   "falling back to microphone-only recording");
        capture_system = false;
    }

    // The worker gets the receiving end of the commands and the sending end of the startup answer.
    // Both are moved, not copied: a startup sender left behind here would keep that channel open,
    // and a worker that ended without answering could not be noticed.
    auto [to_worker, commands] = channel<RecordingCommand>();
    auto [startup_sender, startup] = channel<RecordingStartup>();
    std::uint64_t run = 0;
    {
        // Test and claim happen under one lock, so two starts at the same moment cannot both find
        // the slot free. The claimed handle already holds a sender, which lets cancel_recording
        // reach the worker before it has answered.
        std::lock_guard lock(state->mutex);
        if (state->starting_recording || state->active_recording || state->active_speech) {
            return fail(recording_error(app, Kind::AlreadyRecording));
        }
        run = state->next_run();
        state->starting_recording = RecordingHandle{to_worker, {}, std::chrono::steady_clock::now(), run};
        // A new session: how an earlier one ended is old news.
        state->recording_failure.reset();
        state->recording_kept.reset();
    }

    RecordingWorkerInputs inputs{event_sink_of(app), state, run, args.output_dir, args.capture_mic, capture_system,
                                 std::move(commands), std::move(startup_sender), settings};
    // Starting a thread can throw std::system_error. The slot claimed above must then be released,
    // or each later start would be refused as already recording.
    try {
        workers(app).start(run, "orvia-recording-worker",
                           [inputs = std::move(inputs)]() mutable { run_recording_worker(std::move(inputs)); });
    } catch (const std::system_error& error) {
        state->clear_recording_slots(run);
        return fail(recording_error(app, Kind::SpawnWorker, text::io_error_text(error.code().value())));
    }

    auto answer = startup.recv_for(settings.startup_timeout);
    // Success means only that the worker has started. The session may have been cancelled, or have
    // ended, between its answer and the lock below, so the slot is checked again before it becomes
    // active.
    if (answer.status == RecvStatus::Value && answer.value->ok()) {
        RecordingSessionInfo info = std::move(*answer.value).value();
        // Called without the lock, in the gap between the worker's answer and the registration, so
        // the hook may itself touch the state.
        if (settings.before_session_registered) settings.before_session_registered();
        std::lock_guard lock(state->mutex);
        // A worker that ended meanwhile (cancelled, or a runtime error) has cleared its run.
        if (!state->starting_recording || state->starting_recording->run != run) {
            // Its failure, if it had one, was the start's own: no later Stop answers it.
            if (state->recording_failure && state->recording_failure->run == run) state->recording_failure.reset();
            if (state->recording_kept && state->recording_kept->run == run) state->recording_kept.reset();
            return fail(RecordingError(Kind::StartupCancelled).display());
        }
        state->starting_recording.reset();
        // The start time is taken anew, so the elapsed time counts from here and leaves out the
        // startup. From now on stop_recording can find the session.
        state->active_recording = RecordingHandle{to_worker, info.path, std::chrono::steady_clock::now(), run};
        // Under the lock: a worker ending now clears its slot, and emits "idle", only after this.
        emit_recording_state_event(app, RecordingStatus::Recording, 0);
        return info;
    }
    if (answer.status == RecvStatus::Value) {
        state->clear_recording_slots(run);  // the worker has cleared, and emitted, already
        workers(app).join(run);             // it ends with its answer
        return fail(answer.value->error());
    }
    if (answer.status == RecvStatus::Timeout) {
        // The handle is taken only if the slot still belongs to this run; a cancel, or a worker
        // that ended, may have emptied it, and then there is nothing to send. Taking it also frees
        // the slot for a new start while the old worker cleans up. The thread is not joined, since
        // waiting for a late worker would defeat the time limit.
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
    // Reached when the startup channel closed without a value: the worker dropped its sender and
    // gave no answer.
    state->clear_recording_slots(run);
    return fail("The recording worker did not return a startup result");
}

// The session of `run` (any run when none is given) ended by itself: the Stop answers the file
// it kept at the size limit, or the runtime error that ended it.
std::optional<Result<RecordingFile>> ended_by_itself(VoiceState& state, std::optional<std::uint64_t> run) {
    // The kept file is asked for first, so a run that has both a file and an error answers with
    // the file.
    if (auto kept = state.take_recording_kept(run)) return Result<RecordingFile>(std::move(*kept));
    if (auto failure = state.take_recording_failure(run)) return Result<RecordingFile>(fail(std::move(*failure)));
    return std::nullopt;
}

// Ends the active session and returns its file. A recording that is still starting is not looked
// at here; only cancel_recording reaches that one.
Result<RecordingFile> stop_recording(AppHandle app, const NoArgs&) {
    emit_recording_state_event(app, RecordingStatus::Stopping, 0);
    auto state = voice_state(app);
    std::optional<RecordingHandle> session;
    {
        std::lock_guard lock(state->mutex);
        // The swap empties the slot, so of two concurrent stops only one gets the handle and waits
        // for the worker. A status query from here on no longer sees the session as recording.
        session.swap(state->active_recording);
    }
    if (!session) {
        // The session ended by itself (its error emitted then): the Stop answers how.
        if (auto ended = ended_by_itself(*state, std::nullopt)) return std::move(*ended);
        return fail(recording_error(app, Kind::NotRecording));
    }
    // The only reply sender travels inside the command. If the worker ends without reading it,
    // closing its receiver destroys the queued command and the sender with it, so the wait below
    // returns none instead of hanging.
    auto [reply, answer] = channel<Result<RecordingFile>>();
    if (!session->commands.send(RecordingStop{std::move(reply)})) {
        workers(app).join(session->run);  // gone with its receiver
        if (auto ended = ended_by_itself(*state, session->run)) return std::move(*ended);
        return fail(with_channel_text("Failed to send the stop-recording command: {}", SEND_ON_CLOSED_CHANNEL));
    }
    // No time limit applies: the wait lasts until the worker replies or drops the reply sender. A
    // reply can itself be a failure, which is passed on as it is.
    auto file = answer.recv();
    workers(app).join(session->run);  // past its reply, or gone
    if (!file) {
        if (auto ended = ended_by_itself(*state, session->run)) return std::move(*ended);
        return fail(with_channel_text("Failed to wait for the stop-recording result: {}", RECEIVE_ON_CLOSED_CHANNEL));
    }
    return std::move(*file);
}

// Cancels the active recording or, failing that, one still starting. The flag records which slot
// the handle came from, because only an active session is waited for.
Result<void> cancel_recording(AppHandle app, const NoArgs&) {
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
    // With the starting slot emptied, start_recording finds its run gone and answers that the
    // start was cancelled. The reply receiver is dropped on return, so a later reply from the
    // worker just fails to send.
    if (!active) {
        ORVIA_INFO(TARGET,
                   "[voice_cmd] Cancelled a recording while it was still starting; cleanup will finish in the worker");
        return {};
    }
    auto done = answer.recv();
    workers(app).join(session->run);
    if (!done) return fail(with_channel_text("Failed to wait for the cancel-recording result: {}", RECEIVE_ON_CLOSED_CHANNEL));
    return std::move(*done);
}

// Serves both kinds of session through a pointer to the slot member. The lock covers reading the
// handle, so the time and path belong to the same session; an empty slot leaves the snapshot
// default-constructed. Callers pass the active slots, so a session still starting does not show as
// recording.
template <class Snapshot, class Handle>
Snapshot snapshot_of(VoiceState& state, std::optional<Handle> VoiceState::*slot) {
    Snapshot snapshot;
    std::lock_guard lock(state.mutex);
    if (const auto& session = state.*slot) {
        snapshot = {decltype(snapshot.status)::Recording, elapsed_ms_since(session->started), session->file_path};
    }
    return snapshot;
}

// ---- dictations ----

Result<void> start_transcription(AppHandle app, const StartTranscriptionArgs& args) {
    // Goes through the same steps as start_recording: claim, launch, wait, check again, register.
    // The differences are that the wait has no time limit and that there is no kept file to reset.
    auto state = voice_state(app);
    auto [to_worker, commands] = channel<SpeechCommand>();
    auto [startup_sender, startup] = channel<SpeechStartup>();
    std::uint64_t run = 0;
    {
        std::lock_guard lock(state->mutex);
        // A dictation that is still starting counts too: two must not run side by side.
        if (state->active_speech || state->active_recording || state->starting_speech) {
            return fail(speech_error(app, Kind::TranscriptionInProgress));
        }
        run = state->next_run();
        state->starting_speech = SpeechHandle{to_worker, {}, std::chrono::steady_clock::now(), run};
        // Clears the failure of an earlier dictation, which a stop without a session would
        // otherwise report as the end of this one.
        state->speech_failure.reset();
    }
    SpeechWorkerInputs inputs{event_sink_of(app), state, run, args.output_dir, args.config,
                              std::move(commands), std::move(startup_sender), plugin(app).settings};
    try {
        workers(app).start(run, "orvia-speech-worker",
                           [inputs = std::move(inputs)]() mutable { run_transcription_worker(std::move(inputs)); });
    } catch (const std::system_error& error) {
        state->clear_speech_slot(run);
        return fail(speech_error(app, Kind::SpawnWorker, text::io_error_text(error.code().value())));
    }
    // Waits as long as the worker needs. It still ends if the worker goes away silently, because
    // the worker holds the only startup sender and dropping it closes the channel.
    auto answer = startup.recv();
    if (!answer) {
        state->clear_speech_slot(run);
        return fail(with_channel_text("The speech worker did not return a startup result: {}", RECEIVE_ON_CLOSED_CHANNEL));
    }
    if (!*answer) {
        state->clear_speech_slot(run);
        workers(app).join(run);  // it ends with its answer
        return fail(answer->error());
    }
    if (plugin(app).settings.before_session_registered) plugin(app).settings.before_session_registered();
    std::lock_guard lock(state->mutex);
    // A worker that already ended (a runtime error right after its answer) has cleared its run:
    // registering the session now would leave a slot no worker serves.
    if (!state->starting_speech || state->starting_speech->run != run) {
        // This start already reports the end of the run, so its failure is removed; a later stop
        // would otherwise answer with it. A failure of another run is left alone.
        if (state->speech_failure && state->speech_failure->run == run) state->speech_failure.reset();
        return fail(RecordingError(Kind::StartupCancelled).display());
    }
    state->starting_speech.reset();
    state->active_speech = SpeechHandle{to_worker, answer->value(), std::chrono::steady_clock::now(), run};
    // Under the lock: a worker ending now clears its slot, and emits "idle", only after this.
    emit_speech_state_event(app, SpeechTranscriptionStatus::Recording, 0);
    return {};
}

// Works like stop_recording, but a dictation that ended by itself leaves only a failure to report,
// never a file. A dictation still starting is not found here.
Result<SpeechTranscriptionResult> stop_transcription(AppHandle app, const NoArgs&) {
    emit_speech_state_event(app, SpeechTranscriptionStatus::Stopping, 0);
    auto state = voice_state(app);
    std::optional<SpeechHandle> session;
    {
        std::lock_guard lock(state->mutex);
        session.swap(state->active_speech);
    }
    if (!session) {
        // No handle means no run number to ask for, so the failure of any run is accepted. The
        // later lookups pass the run and so cannot pick up another session's failure.
        if (auto failure = state->take_speech_failure()) return fail(std::move(*failure));
        return fail(speech_error(app, Kind::NoTranscription));
    }
    auto [reply, answer] = channel<Result<SpeechTranscriptionResult>>();
    if (!session->commands.send(SpeechStop{std::move(reply)})) {
        workers(app).join(session->run);
        if (auto failure = state->take_speech_failure(session->run)) return fail(std::move(*failure));
        return fail(with_channel_text("Failed to send the stop-transcription command: {}", SEND_ON_CLOSED_CHANNEL));
    }
    auto result = answer.recv();
    workers(app).join(session->run);
    if (!result) {
        if (auto failure = state->take_speech_failure(session->run)) return fail(std::move(*failure));
        return fail(with_channel_text("Failed to wait for the stop-transcription result: {}", RECEIVE_ON_CLOSED_CHANNEL));
    }
    return std::move(*result);
}

// Looks only at the active slot: unlike cancel_recording, a dictation that is still starting
// cannot be cancelled and gives the "no transcription" error.
Result<void> cancel_transcription(AppHandle app, const NoArgs&) {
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
    // Waiting for the reply and then for the thread means the worker has finished before the
    // command returns.
    auto done = answer.recv();
    workers(app).join(session->run);
    if (!done) {
        return fail(with_channel_text("Failed to wait for the cancel-transcription result: {}", RECEIVE_ON_CLOSED_CHANNEL));
    }
    return std::move(*done);
}

// ---- the plain commands ----

Result<bool> is_macos(AppHandle&, const NoArgs&) { return false; }

Result<bool> supports_system_audio_capture_command(AppHandle, const NoArgs&) { return supports_system_audio_capture(); }

Result<bool> check_microphone_permission(AppHandle, const NoArgs&) { return microphone_available(); }

Result<bool> request_microphone_permission(AppHandle app, const NoArgs&) {
    const auto& settings = plugin(app).settings;
    return request_microphone_access(settings.permission_checks, settings.permission_interval);
}

// A coroutine, so its parameters are taken by value: they then live in its frame until it ends,
// where a reference could outlive its target.
Reply<void> open_microphone_settings(AppHandle app, NoArgs) {
    const auto& voice = plugin(app);
    co_return open_settings(voice.opener, voice.settings, SettingsPane::Microphone);
}

Result<bool> check_audio_capture_permission_command(AppHandle, const NoArgs&) { return check_audio_capture_permission(); }

// Where system audio cannot be captured, this succeeds without opening anything; otherwise a
// failure to open the settings is returned.
Result<void> open_audio_capture_settings(AppHandle app, const NoArgs&) {
    const auto& voice = plugin(app);
    if (supports_system_audio_capture()) {
        ORVIA_TRY(open_settings(voice.opener, voice.settings, SettingsPane::AudioCapture));
    }
    return {};
}

Reply<RecordingStatusSnapshot> get_recording_status(AppHandle app, NoArgs) {
    co_return snapshot_of<RecordingStatusSnapshot>(*voice_state(app), &VoiceState::active_recording);
}

Reply<SpeechTranscriptionStatusSnapshot> get_transcription_status(AppHandle app, NoArgs) {
    co_return snapshot_of<SpeechTranscriptionStatusSnapshot>(*voice_state(app), &VoiceState::active_speech);
}

// Commands that wait for a worker or probe devices go through pooled. The status queries run as
// plain tasks, since they only hold the state's lock for a short copy, so that lock must not be
// kept across long work elsewhere.
shell::CommandSet build_command_set() {
    shell::CommandSet set(PLUGIN_NAME);
    set.add({
        shell::inline_command<NoArgs>("is_macos", "", is_macos),
        pooled("supports_system_audio_capture", "", supports_system_audio_capture_command),
        pooled("check_microphone_permission", "", check_microphone_permission),
        pooled("request_microphone_permission", "", request_microphone_permission),
        shell::task<NoArgs>("open_microphone_settings", "", open_microphone_settings),
        pooled("check_audio_capture_permission", "", check_audio_capture_permission_command),
        pooled("open_audio_capture_settings",
               "Opens the system-audio capture settings: on this desktop the sound settings program, at its "
               "recording streams.",
               open_audio_capture_settings),
        shell::task<NoArgs>("get_recording_status", "", get_recording_status),
        pooled("start_recording", "", start_recording),
        pooled("stop_recording", "", stop_recording),
        pooled("cancel_recording", "", cancel_recording),
        shell::task<NoArgs>("get_transcription_status", "", get_transcription_status),
        pooled("start_transcription", "", start_transcription),
        pooled("stop_transcription", "", stop_transcription),
        pooled("cancel_transcription", "", cancel_transcription),
    });
    return set;
}

const shell::DeclaredSet<VoiceEvents>& declared() {
    return shell::declared_once<VoiceEvents>(build_command_set, [](shell::CommandSet& set) {
        // Filled by position, so the order must match the fields of VoiceEvents. Several keys
        // share a payload type: swapping the two std::string errors would compile and report
        // dictation errors as recording errors.
        return VoiceEvents{
            set.event<RecordingStateChanged>(RECORDING_STATE_CHANGED, "", false),
            set.event<AmplitudePayload>(RECORDING_AMPLITUDE_CHANGED, "", false),
            set.event<RecordingWarning>(RECORDING_WARNING, "", false),
            set.event<std::string>(RECORDING_ERROR, "", false),
            set.event<SpeechTranscriptionStateChanged>(SPEECH_STATE_CHANGED, "", false),
            set.event<AmplitudePayload>(SPEECH_AMPLITUDE_CHANGED, "", false),
            set.event<std::string>(SPEECH_ERROR, "", false),
        };
    });
}

}  // namespace

// The overloads from here on are told apart by the type_identity tag alone, which carries no data.
// The texts describe the types to users of the commands, so they must change along with the types.
shell::TypeDocs orvia_type_docs(std::type_identity<RecordingSessionInfo>) {
    return {"The recording being written: its file name and full path.", {}};
}
shell::TypeDocs orvia_type_docs(std::type_identity<RecordingFile>) {
    return {"A finished recording; mimeType is always \"audio/wav\".", {}};
}
shell::TypeDocs orvia_type_docs(std::type_identity<RecordingStatus>) {
    return {"\"idle\", \"recording\" or \"stopping\".", {}};
}
shell::TypeDocs orvia_type_docs(std::type_identity<RecordingStatusSnapshot>) {
    return {"The recording state as get_recording_status reads it.", {}};
}
shell::TypeDocs orvia_type_docs(std::type_identity<SpeechTranscriptionStatus>) {
    return {"The back-end state of a dictation, kept apart from recordings: a recording yields an attachment, "
            "dictation yields text.",
            {}};
}
shell::TypeDocs orvia_type_docs(std::type_identity<SpeechTranscriptionStatusSnapshot>) {
    return {"The dictation state as get_transcription_status reads it.", {}};
}
shell::TypeDocs orvia_type_docs(std::type_identity<SpeechTranscriptionResult>) {
    return {"The text of a dictation; filePath is null once the file is deleted.", {}};
}
shell::TypeDocs orvia_type_docs(std::type_identity<SpeechTranscriptionStartConfig>) {
    return {"What the interface passes to start a dictation; policy stays in the interface, the native side checks "
            "the floor and executes.",
            {}};
}

// This and events() read the same declared set, so commands and event keys come from one
// declaration.
const shell::CommandSet& command_set() { return declared().set; }
const VoiceEvents& events() { return declared().events; }

}  // namespace orvia::voice
