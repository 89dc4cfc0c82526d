// The recording worker: microphone, system audio or both into one mono 16-bit WAV file.
#include "libs/log-setup/log.hpp"
#include "platform/text/io_error.hpp"
#include "plugins/voice/errors.hpp"
#include "plugins/voice/events.hpp"
#include "plugins/voice/worker.hpp"
#include "plugins/voice/workers.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace orvia::voice {

namespace {

constexpr const char* TARGET = "voice::commands";
using Kind = RecordingError::Kind;

struct RunningRecording : CaptureSession {
    std::shared_ptr<CaptureContext> context;  // microphone modes
    std::jthread poll;                         // system-only mode; its stop is the poll's
    bool kept_reported = false;  // the error event told why the file stopped growing
};

// Stop keeps the file; Cancel and a runtime error (`Failed`) delete it.
enum class Ending { Stop, Cancel, Failed };

void emit_idle(const EventSink& events, std::uint64_t duration_ms) {
    events.emit(voice::events().recording_state_changed, RecordingStateChanged{RecordingStatus::Idle, duration_ms});
}

// The one log line and the error event of a runtime error.
void report_runtime_error(const EventSink& events, const std::string& text) {
    ORVIA_ERROR(TARGET, "[voice_cmd] Recording worker runtime error: {}", text);
    events.emit(voice::events().recording_error, text);
}

// Tear-down in this order: stop flag, microphone stream (and the system audio it holds), poll
// thread; then the writer is taken out, so nothing writes after the file is finalised.
std::optional<WavWriter> stop_audio(RunningRecording& session) {
    session.poll.request_stop();
    session.microphone.reset();
    if (session.context && session.context->system_source) {
        // No callback runs now: what the mix still holds goes into the file before it closes.
        SystemSource& system = *session.context->system_source;
        std::optional<SystemSamples> last = drain_system_samples(&system);
        {
            std::lock_guard guard(system.mutex);
            system.stream.reset();
        }
        flush_mixed_samples(*session.context, std::move(last));
    }
    if (session.poll.joinable()) session.poll.join();
    return take_writer(session.writer);
}

// `failure` is the runtime error that ends the session (Ending::Failed); a Stop that finds one
// ends the same way and answers it.
Result<RecordingFile> finish_recording(const EventSink& events, RunningRecording& session, Ending ending,
                                       Receiver<std::string>& runtime_errors,
                                       std::optional<std::string> failure = std::nullopt) {
    const std::uint64_t duration_ms = capture_duration_ms(session.microphone.get(), session.started);
    std::optional<WavWriter> writer = stop_audio(session);
    if (ending == Ending::Stop) {
        failure = runtime_failure(runtime_errors, writer);
        if (failure) {
            report_runtime_error(events, *failure);
            ending = Ending::Failed;
        }
    }
    if (ending == Ending::Stop && writer) {
        if (auto finalized = writer->finalize(); !finalized) {
            // The file stays as it is; the interface still leaves its "stopping" state.
            emit_idle(events, duration_ms);
            return fail(RecordingError(Kind::WriteFile, finalized.error().message).display());
        }
        // The disk filled in the last writes: the file holds what fitted, and the user is told.
        if (writer->disk_full() && !session.kept_reported) {
            emit_error_event(events, voice::events().recording_error, std::string(DISK_FULL_REACHED));
        }
    } else if (ending == Ending::Cancel && writer && !writer->failure()) {
        // A file that cannot be written any more is deleted without a last write.
        if (auto finalized = writer->finalize(); !finalized) {
            emit_idle(events, 0);
            return fail(RecordingError(Kind::WriteFile, finalized.error().message).display());
        }
    }
    writer.reset();
    events.emit(voice::events().recording_amplitude_changed, AmplitudePayload{});
    if (ending != Ending::Stop) {
        // Gone before the interface hears "idle".
        ::unlink(session.path.c_str());
        emit_idle(events, 0);
        if (failure) return fail(std::move(*failure));
        return RecordingFile{session.file_name, WAV_MIME_TYPE, 0, "", 0};
    }
    emit_idle(events, duration_ms);
    struct stat info;
    if (::stat(session.path.c_str(), &info) != 0) {
        return fail(RecordingError(Kind::ReadMetadata, text::io_error_text(errno)).display());
    }
    return RecordingFile{session.file_name, WAV_MIME_TYPE, static_cast<std::uint64_t>(info.st_size),
                         session.path_text, duration_ms};
}

std::string emit_error(const EventSink& events, const RecordingError& error) {
    std::string text = error.display();
    emit_error_event(events, voice::events().recording_error, text);
    return text;
}

// The output device behind the system audio is gone: the recording ends with the error, as it
// does when the microphone goes.
void system_audio_lost(const EventSink& events, const ErrorSender& errors, const audio::StreamError& error) {
    std::string text = fmt::format("Audio input stream error: {}", error.text());
    if (errors) errors(text);
    emit_error_event(events, voice::events().recording_error, text);
}

// Start-up steps 2 to 6; on failure the text (emitted already) and whatever was opened is in
// `session` for the caller to release.
Result<void> start_capture(RecordingWorkerInputs& in, RunningRecording& session, const ErrorSender& errors) {
    if (!in.capture_mic && !in.capture_system) return fail(emit_error(in.events, RecordingError(Kind::NoMicrophone)));
    if (auto made = create_output_folder(in.output_dir); !made) {
        emit_error_event(in.events, voice::events().recording_error, made.error().message);
        return made;
    }
    const std::string stem = session_stem("recording");
    auto create_file = [&](std::uint32_t rate) -> Result<void> {
        auto created = open_session_file(session, in.output_dir, stem, rate, in.settings.wav_data_limit);
        if (!created) emit_error_event(in.events, voice::events().recording_error, created.error().message);
        return created;
    };

    if (in.capture_mic) {
        auto mic = audio::default_input_device();
        if (!mic) return fail(emit_error(in.events, RecordingError(Kind::NoMicrophone)));
        const audio::StreamConfig config = mic->config;
        ORVIA_TRY(create_file(config.sample_rate));
        std::shared_ptr<SystemSource> system;
        if (in.capture_system) {
            auto started = start_system_audio_with_warmup("mixed", in.settings.warmup);
            if (started) {
                system = std::make_shared<SystemSource>();
                system->stream = std::move(started.value());
                system->stream->on_error([errors, events = in.events](const audio::StreamError& error) {
                    system_audio_lost(events, errors, error);
                });
            } else {
                ORVIA_WARN(TARGET,
                           "[voice_cmd] System audio capture is unavailable for mixed recording; continuing "
                           "microphone-only: {}",
                           started.error().message);
                in.events.emit(voice::events().recording_warning,
                               RecordingWarning{"system_audio_unavailable",
                                                "System audio capture is unavailable; continuing microphone-only "
                                                "recording"});
            }
        }
        auto context = std::make_shared<CaptureContext>();
        context->events = in.events;
        context->channels = config.channels;
        context->input_rate = config.sample_rate;
        context->target_rate = config.sample_rate;
        context->writer = session.writer;
        context->meter = std::make_shared<LevelMeter>();
        context->amplitude_event = &voice::events().recording_amplitude_changed;
        context->error_event = &voice::events().recording_error;
        context->errors = errors;
        context->system_source = system;
        session.context = context;
        return play_microphone(session, *mic, context, SessionKind::Recording);
    }

    auto started = start_system_audio_with_warmup("system-only", in.settings.warmup);
    if (!started) {
        return fail(emit_error(in.events, RecordingError(Kind::BuildInputStream,
                                                         fmt::format("System audio: {}", started.error().message))));
    }
    started.value()->on_error([errors, events = in.events](const audio::StreamError& error) {
        system_audio_lost(events, errors, error);
    });
    const std::uint32_t rate = sample_rate_u32(started.value()->sample_rate());
    ORVIA_INFO(TARGET, "[voice_cmd] Recording in system-audio-only mode: sample_rate={}", rate);
    ORVIA_TRY(create_file(rate));
    SystemAudioPollContext poll;
    poll.stream = std::move(started.value());
    poll.writer = session.writer;
    poll.meter = std::make_shared<LevelMeter>();
    poll.events = in.events;
    poll.errors = errors;
    try {
        session.poll = std::jthread([poll = std::move(poll)](std::stop_token stop) mutable {
            pthread_setname_np(pthread_self(), "orvia-system-au");
            poll.stop = std::move(stop);
            system_audio_poll_loop(std::move(poll));
        });
    } catch (const std::system_error& error) {
        return fail(emit_error(in.events, RecordingError(Kind::BuildInputStream,
                                                         fmt::format("Poll thread: {}",
                                                                     text::io_error_text(error.code().value())))));
    }
    session.started = std::chrono::steady_clock::now();
    return {};
}

// A recording's steps in the worker skeleton.
class RecordingPipeline {
public:
    explicit RecordingPipeline(RecordingWorkerInputs& in) : m_in(in) {}

    Result<RecordingSessionInfo> start(const ErrorSender& errors) {
        if (auto started = start_capture(m_in, m_session, errors); !started) return fail(started.error());
        return RecordingSessionInfo{m_session.file_name, m_session.path_text};
    }
    // No stream, no thread, and a created file finalised empty.
    void release_failed_start() {
        if (auto writer = stop_audio(m_session)) static_cast<void>(writer->finalize());
    }
    void clear_slots(std::optional<std::string> failure) {
        m_in.state->clear_recording_slots(m_in.run, std::move(failure));
    }
    WavSlot& writer() { return *m_session.writer; }
    void report_runtime_error(const std::string& text) { voice::report_runtime_error(m_in.events, text); }
    void end_cancelled(Receiver<std::string>& runtime_errors) {
        static_cast<void>(finish_recording(m_in.events, m_session, Ending::Cancel, runtime_errors));
    }
    void end_failed(std::string failure, Receiver<std::string>& runtime_errors) {
        static_cast<void>(finish_recording(m_in.events, m_session, Ending::Failed, runtime_errors, std::move(failure)));
    }
    // Not a failed write: the recording ends there and is kept.
    void end_kept(std::string text, Receiver<std::string>& runtime_errors) {
        emit_error_event(m_in.events, voice::events().recording_error, text);
        m_session.kept_reported = true;
        auto kept = finish_recording(m_in.events, m_session, Ending::Stop, runtime_errors);
        if (kept) {
            m_in.state->clear_recording_slots(m_in.run, std::nullopt, std::move(*kept));
        } else {
            m_in.state->clear_recording_slots(m_in.run, kept.error().message);
        }
    }
    void serve(RecordingCommand command, Receiver<std::string>& runtime_errors) {
        if (auto* stop = std::get_if<RecordingStop>(&command)) {
            auto finished = finish_recording(m_in.events, m_session, Ending::Stop, runtime_errors);
            m_in.state->clear_recording_slots(m_in.run);
            static_cast<void>(stop->reply.send(std::move(finished)));
            return;
        }
        auto& cancel = std::get<RecordingCancel>(command);
        auto finished = finish_recording(m_in.events, m_session, Ending::Cancel, runtime_errors);
        m_in.state->clear_recording_slots(m_in.run);
        static_cast<void>(cancel.reply.send(finished ? Result<void>() : Result<void>(fail(finished.error()))));
    }

private:
    RecordingWorkerInputs& m_in;
    RunningRecording m_session;
};

}  // namespace

void run_recording_worker(RecordingWorkerInputs in) {
    RecordingPipeline pipeline(in);
    run_worker(pipeline, in.commands, std::move(in.startup), in.settings.command_wait,
               {"The frontend did not accept the recording start result; cancelling the worker",
                "The recording command channel closed unexpectedly; cancelling the worker"});
}

}  // namespace orvia::voice
