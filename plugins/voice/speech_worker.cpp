// The dictation worker: the default microphone into a 16000 Hz mono WAV file, transcribed by
// the remote service when the session is stopped.
#include "libs/log-setup/log.hpp"
#include "plugins/voice/errors.hpp"
#include "plugins/voice/events.hpp"
#include "plugins/voice/workers.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvia::voice {

namespace {

constexpr const char* TARGET = "voice::commands";
constexpr std::uint32_t DICTATION_RATE = 16000;
using Kind = RecordingError::Kind;

struct RunningDictation {
    std::string file_name;
    std::string path;
    std::string path_text;
    std::chrono::steady_clock::time_point started;
    SharedWavWriter writer;
    std::unique_ptr<audio::InputStream> microphone;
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
    // A file stopped by the size limit is whole: what came after it does not matter.
    const bool at_limit = writer && writer->full() && !writer->failure();
    if (!cancel && !at_limit) {
        if (auto pending = runtime_errors.try_recv(); pending.value) {
            failure = std::move(*pending.value);
        } else if (writer && writer->failure()) {
            failure = RecordingError(Kind::WriteFile, *writer->failure()).display();
        }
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
    auto created = create_session_wav(in.output_dir, stem, DICTATION_RATE, in.settings.wav_data_limit);
    if (!created) return fail(emit_error(in.events, created.error().message));
    session.file_name = std::move(created->file_name);
    session.path = std::move(created->path);
    session.path_text = std::move(created->path_text);
    session.writer = std::make_shared<WavSlot>();
    session.writer->writer.emplace(std::move(created->writer));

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
    using audio::SampleFormat;
    if (config.format != SampleFormat::I16 && config.format != SampleFormat::U16 && config.format != SampleFormat::F32) {
        return fail(emit_error(in.events, RecordingError(Kind::BuildInputStream,
                                                         fmt::format("Unsupported sample format: {}",
                                                                     audio::format_name(config.format)))
                                              .display()));
    }
    auto stream = audio::InputStream::open(
        mic->id, config, {},
        {.data = [context](const audio::SampleBuffer& buffer) {
             input_data_callback(*context, SessionKind::Dictation, buffer);
         },
         .error = [context](const audio::StreamError& error) { input_stream_error_callback(*context, error); }});
    if (!stream) {
        return fail(emit_error(in.events, RecordingError(Kind::BuildInputStream, stream.error().message).display()));
    }
    session.microphone = std::move(stream.value());
    if (auto played = session.microphone->play(); !played) {
        return fail(emit_error(in.events, RecordingError(Kind::PlayInputStream, played.error().message).display()));
    }
    session.started = std::chrono::steady_clock::now();
    return {};
}

void release_failed_start(RunningDictation& session) {
    session.microphone.reset();
    if (auto writer = take_writer(session.writer)) static_cast<void>(writer->finalize());
}

}  // namespace

void run_transcription_worker(SpeechWorkerInputs in) {
    pthread_setname_np(pthread_self(), "orvia-speech-wo");
    auto [error_sender, runtime_errors] = channel<std::string>();
    ErrorSender errors = [sender = std::move(error_sender)](std::string text) {
        static_cast<void>(sender.send(std::move(text)));
    };

    RunningDictation session;
    if (auto started = start_capture(in, session, errors); !started) {
        static_cast<void>(in.startup.send(fail(started.error())));
        release_failed_start(session);
        in.state->clear_speech_slot(in.run);
        return;
    }
    errors = nullptr;
    if (!in.startup.send(session.path_text)) {
        ORVIA_WARN(TARGET,
                   "[voice_cmd] The frontend did not accept the speech-capture start result; cancelling the worker");
        in.state->clear_speech_slot(in.run);  // before the closing events: the status reads idle with them
        static_cast<void>(cancel_speech_capture(in.events, session, runtime_errors));
        return;
    }
    { auto done = std::move(in.startup); }

    for (;;) {
        if (auto failure = runtime_errors.try_recv(); failure.value) {
            if (auto kept_text = writer_kept_ending(*session.writer)) {
                // The format's end or a full disk, not a failed write: the capture ends there, its
                // file kept (not uploaded); the Stop that comes after answers the text.
                const std::string text = std::move(*kept_text);
                emit_error_event(in.events, voice::events().speech_error, text);
                auto kept = finish_speech_capture(in.events, session, false, runtime_errors);
                if (kept) emit_idle(in.events);
                in.state->clear_speech_slot(in.run, kept ? text : kept.error().message);
                return;
            }
            report_runtime_error(in.events, *failure.value);
            // Before the closing events: the status reads idle with them, and a Stop that comes
            // now answers the failure.
            in.state->clear_speech_slot(in.run, *failure.value);
            static_cast<void>(cancel_speech_capture(in.events, session, runtime_errors));
            return;
        }
        auto command = in.commands.recv_for(in.settings.command_wait);
        if (command.status == RecvStatus::Timeout) continue;
        if (command.status == RecvStatus::Closed) {
            ORVIA_WARN(TARGET,
                       "[voice_cmd] The speech-capture command channel closed unexpectedly; cancelling the worker");
            in.state->clear_speech_slot(in.run);  // before the closing events: the status reads idle with them
            static_cast<void>(cancel_speech_capture(in.events, session, runtime_errors));
            return;
        }
        if (auto* cancel = std::get_if<SpeechCancel>(&*command.value)) {
            auto cancelled = cancel_speech_capture(in.events, session, runtime_errors);
            in.state->clear_speech_slot(in.run);
            static_cast<void>(cancel->reply.send(std::move(cancelled)));
            return;
        }
        if (auto* finish = std::get_if<SpeechFinish>(&*command.value)) {
            // The application is quitting: the capture is kept as a finished file, not uploaded.
            auto finished = finish_speech_capture(in.events, session, false, runtime_errors);
            if (finished) emit_idle(in.events);
            in.state->clear_speech_slot(in.run);
            static_cast<void>(finish->reply.send(finished ? Result<void>() : Result<void>(fail(finished.error()))));
            return;
        }
        auto& stop = std::get<SpeechStop>(*command.value);
        ORVIA_INFO(TARGET, "[voice_cmd] Received stop_transcription; starting the remote transcription request");
        auto finished = finish_speech_capture(in.events, session, false, runtime_errors);
        if (!finished) {
            in.state->clear_speech_slot(in.run);
            static_cast<void>(stop.reply.send(fail(finished.error())));
            return;
        }
        if (session.disk_full) {
            // The disk filled before the worker saw it: a dictation cut short is not uploaded; its
            // file is kept and the Stop answers why.
            const std::string text(DISK_FULL_REACHED);
            emit_error_event(in.events, voice::events().speech_error, text);
            emit_idle(in.events);
            in.state->clear_speech_slot(in.run);
            static_cast<void>(stop.reply.send(fail(text)));
            return;
        }
        auto result = upload_dictation(in.config, **finished, in.events, in.settings.upload);
        in.state->clear_speech_slot(in.run);
        static_cast<void>(stop.reply.send(std::move(result)));
        return;
    }
}

}  // namespace orvia::voice
