// The dictation worker: the default microphone into a 16000 Hz mono WAV file, transcribed by
// the remote service when the session is stopped.
#include "libs/log-setup/log.hpp"
#include "plugins/voice/errors.hpp"
#include "plugins/voice/events.hpp"
#include "plugins/voice/worker.hpp"
#include "plugins/voice/workers.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvia::voice {

namespace {

constexpr const char* TARGET = "voice::commands";
constexpr std::uint32_t DICTATION_RATE = 16000;
using Kind = RecordingError::Kind;

struct RunningDictation : CaptureSession {
    bool disk_full = false;  // found when the capture finished: the file holds what fitted
};

void emit_idle(const EventSink& events) {
    events.emit(voice::events().speech_state_changed, SpeechTranscriptionStateChanged{});
}

// The one log line and the error event of a runtime error.
void report_runtime_error(const EventSink& events, const std::string& text) {
    ORVIA_ERROR(TARGET, "[voice_cmd] Speech-capture worker runtime error: {}", text);
    events.emit(voice::events().speech_error, text);
}

// Without cancel the captured file; with cancel nothing (the file deleted). A runtime error
// that the audio thread reported, or that the writer holds, found when the capture stops ends
// the session as a runtime error (reported, the file deleted, "idle" with 0) and is the answer:
// a dictation whose file could not be written whole is never uploaded.
Result<std::optional<CapturedDictation>> finish_speech_capture(const EventSink& events, RunningDictation& session,
                                                               bool cancel, Receiver<std::string>& runtime_errors) {
    const std::uint64_t duration_ms = capture_duration_ms(session.microphone.get(), session.started);
    session.microphone.reset();  // no callback runs after this
    std::optional<WavWriter> writer = take_writer(session.writer);
    std::optional<std::string> failure;
    if (!cancel) {
        failure = runtime_failure(runtime_errors, writer);
        if (failure) report_runtime_error(events, *failure);
    }
    if (writer && !failure && !(cancel && writer->failure())) {
        if (auto finalized = writer->finalize(); !finalized) {
            // The file stays; the interface still leaves its "stopping" state.
            emit_idle(events);
            return fail(RecordingError(Kind::WriteFile, finalized.error().message).display());
        }
    }
    if (writer && writer->disk_full()) session.disk_full = true;
    writer.reset();
    events.emit(voice::events().speech_amplitude_changed, AmplitudePayload{});
    if (cancel || failure) {
        ::unlink(session.path.c_str());
        if (failure) {
            emit_idle(events);
            return fail(std::move(*failure));
        }
        return std::optional<CapturedDictation>();
    }
    struct stat info;
    const std::uint64_t size = ::stat(session.path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    ORVIA_INFO(TARGET, "[voice_cmd] Speech capture finished: file_name={}, path={}, duration_ms={}, file_size={}",
               session.file_name, session.path_text, duration_ms, size);
    return std::optional<CapturedDictation>(CapturedDictation{session.file_name, session.path, duration_ms, size});
}

Result<void> cancel_speech_capture(const EventSink& events, RunningDictation& session,
                                   Receiver<std::string>& runtime_errors) {
    auto finished = finish_speech_capture(events, session, true, runtime_errors);
    if (!finished) return fail(finished.error());
    emit_idle(events);
    return {};
}

std::string emit_error(const EventSink& events, const std::string& text) {
    emit_error_event(events, voice::events().speech_error, text);
    return text;
}

Result<void> start_capture(SpeechWorkerInputs& in, RunningDictation& session, const ErrorSender& errors) {
    if (auto invalid = validate_transcription_config(in.config)) {
        return fail(emit_error(in.events, RecordingError(Kind::TranscriptionFailed, *invalid).display()));
    }
    if (auto made = create_output_folder(in.output_dir); !made) return fail(emit_error(in.events, made.error().message));
    const std::string stem = session_stem("dictation");
    auto mic = audio::default_input_device();
    if (!mic) return fail(emit_error(in.events, RecordingError(Kind::NoMicrophone).display()));
    const audio::StreamConfig config = mic->config;
    ORVIA_INFO(TARGET,
               "[voice_cmd] Creating a speech-capture session: output_path={}, input_sample_rate={}, "
               "output_sample_rate={}, channels={}, sample_format={}",
               (std::filesystem::path(in.output_dir) / (stem + ".wav")).string(), config.sample_rate,
               DICTATION_RATE, config.channels, audio::format_name(config.format));
    if (auto created = open_session_file(session, in.output_dir, stem, DICTATION_RATE, in.settings.wav_data_limit);
        !created) {
        return fail(emit_error(in.events, created.error().message));
    }

    auto context = std::make_shared<CaptureContext>();
    context->events = in.events;
    context->channels = config.channels;
    context->input_rate = config.sample_rate;
    context->target_rate = DICTATION_RATE;
    context->writer = session.writer;
    context->meter = std::make_shared<LevelMeter>();
    context->amplitude_event = &voice::events().speech_amplitude_changed;
    context->error_event = &voice::events().speech_error;
    context->errors = errors;
    return play_microphone(session, *mic, context, SessionKind::Dictation);
}

// A dictation's steps in the worker skeleton.
class DictationPipeline {
public:
    explicit DictationPipeline(SpeechWorkerInputs& in) : m_in(in) {}

    Result<std::string> start(const ErrorSender& errors) {
        if (auto started = start_capture(m_in, m_session, errors); !started) return fail(started.error());
        return m_session.path_text;
    }
    void release_failed_start() {
        m_session.microphone.reset();
        if (auto writer = take_writer(m_session.writer)) static_cast<void>(writer->finalize());
    }
    void clear_slots(std::optional<std::string> failure) { m_in.state->clear_speech_slot(m_in.run, std::move(failure)); }
    WavSlot& writer() { return *m_session.writer; }
    void report_runtime_error(const std::string& text) { voice::report_runtime_error(m_in.events, text); }
    void end_cancelled(Receiver<std::string>& runtime_errors) {
        static_cast<void>(cancel_speech_capture(m_in.events, m_session, runtime_errors));
    }
    // The failure was reported and is kept for the Stop: the capture ends as a cancel.
    void end_failed(std::string, Receiver<std::string>& runtime_errors) { end_cancelled(runtime_errors); }
    // The format's end or a full disk, not a failed write: the capture ends there, its file kept
    // (not uploaded); the Stop that comes after answers the text.
    void end_kept(std::string text, Receiver<std::string>& runtime_errors) {
        emit_error_event(m_in.events, voice::events().speech_error, text);
        auto kept = finish_speech_capture(m_in.events, m_session, false, runtime_errors);
        if (kept) emit_idle(m_in.events);
        m_in.state->clear_speech_slot(m_in.run, kept ? text : kept.error().message);
    }
    void serve(SpeechCommand command, Receiver<std::string>& runtime_errors) {
        if (auto* cancel = std::get_if<SpeechCancel>(&command)) {
            auto cancelled = cancel_speech_capture(m_in.events, m_session, runtime_errors);
            m_in.state->clear_speech_slot(m_in.run);
            static_cast<void>(cancel->reply.send(std::move(cancelled)));
            return;
        }
        if (auto* finish = std::get_if<SpeechFinish>(&command)) {
            // The application is quitting: the capture is kept as a finished file, not uploaded.
            auto finished = finish_speech_capture(m_in.events, m_session, false, runtime_errors);
            if (finished) emit_idle(m_in.events);
            m_in.state->clear_speech_slot(m_in.run);
            static_cast<void>(finish->reply.send(finished ? Result<void>() : Result<void>(fail(finished.error()))));
            return;
        }
        auto& stop = std::get<SpeechStop>(command);
        ORVIA_INFO(TARGET, "[voice_cmd] Received stop_transcription; starting the remote transcription request");
        auto finished = finish_speech_capture(m_in.events, m_session, false, runtime_errors);
        if (!finished) {
            m_in.state->clear_speech_slot(m_in.run);
            static_cast<void>(stop.reply.send(fail(finished.error())));
            return;
        }
        if (m_session.disk_full) {
            // The disk filled before the worker saw it: a dictation cut short is not uploaded; its
            // file is kept and the Stop answers why.
            const std::string text(DISK_FULL_REACHED);
            emit_error_event(m_in.events, voice::events().speech_error, text);
            emit_idle(m_in.events);
            m_in.state->clear_speech_slot(m_in.run);
            static_cast<void>(stop.reply.send(fail(text)));
            return;
        }
        auto result = upload_dictation(m_in.config, **finished, m_in.events, m_in.settings.upload);
        m_in.state->clear_speech_slot(m_in.run);
        static_cast<void>(stop.reply.send(std::move(result)));
    }

private:
    SpeechWorkerInputs& m_in;
    RunningDictation m_session;
};

}  // namespace

void run_transcription_worker(SpeechWorkerInputs in) {
    DictationPipeline pipeline(in);
    run_worker(pipeline, in.commands, std::move(in.startup), in.settings.command_wait,
               {"The frontend did not accept the speech-capture start result; cancelling the worker",
                "The speech-capture command channel closed unexpectedly; cancelling the worker"});
}

}  // namespace orvia::voice
