#pragma once
// The one worker skeleton of recordings and dictations. A session runs on a named thread that
// the plugin owns and joins (WorkerThreads); on it, run_worker answers once on the start-up
// channel, then serves the session's one ending command while it watches the runtime-error
// channel of the audio threads. What differs (the devices, the rate, the mixing, the upload) is
// the pipeline's: a recording's or a dictation's steps, called from here.

#include "libs/log-setup/log.hpp"
#include "plugins/voice/channel.hpp"
#include "plugins/voice/recording.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace orvia::voice {

// The worker threads of the plugin, each kept under its session's run until it is joined: by
// the command that ended the session, by the next start, at the final exit, or at the latest
// when this goes (the sessions left must have been told to end by then). Never from a worker.
class WorkerThreads {
public:
    using Clock = std::chrono::steady_clock;
    WorkerThreads() = default;
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads() { join_all(); }

    // `body` on a new thread named `name` (the system keeps 15 bytes of it); std::system_error
    // when no thread can be made.
    template <class Body>
    void start(std::uint64_t run, std::string_view name, Body body) {
        reap();
        std::lock_guard guard(m_mutex);
        auto& entry = m_threads[run];
        try {
            entry.thread = std::thread([this, run, name = std::string(name), body = std::move(body)]() mutable {
                { std::lock_guard stored(m_mutex); }  // its handle is in place: a join can tell it apart
                name_this_thread(name);
                body();
                finished(run);
            });
        } catch (...) {
            m_threads.erase(run);
            throw;
        }
    }

    // Joins the thread of `run` once its body has returned, waiting for that until `deadline`
    // at the most; false when it still runs then. True when there is no such thread.
    bool join(std::uint64_t run, std::optional<Clock::time_point> deadline = std::nullopt);
    // Joins every thread whose body has returned.
    void reap();

private:
    struct Entry {
        std::thread thread;
        bool done = false;
    };
    static void name_this_thread(const std::string& name);
    void finished(std::uint64_t run);
    void join_all();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::uint64_t, Entry> m_threads;
};

// What a capture session of either kind holds while it runs.
struct CaptureSession {
    std::string file_name;
    std::string path;       // as created
    std::string path_text;  // for the interface: invalid UTF-8 replaced
    std::chrono::steady_clock::time_point started;
    SharedWavWriter writer;
    std::unique_ptr<audio::InputStream> microphone;
};

// Creates the session's WAV file "<stem>.wav" in `folder` at `rate` into `session`; the
// failure text is not emitted.
Result<void> open_session_file(CaptureSession& session, const std::string& folder, const std::string& stem,
                               std::uint32_t rate, std::uint64_t data_limit);

// Builds and starts the microphone stream of `mic` with `context`'s callbacks; sample formats
// I16 and F32, and U16 for a dictation. A failure's text is emitted on `context`'s error event.
Result<void> play_microphone(CaptureSession& session, const audio::Device& mic,
                             const std::shared_ptr<CaptureContext>& context, SessionKind kind);

// The failure that ends a session at its stop: what the audio threads reported or what the
// writer holds, once the audio has stopped (so everything they reported is in the channel).
// A file stopped by the size limit or a full disk is whole: what came after does not count.
std::optional<std::string> runtime_failure(Receiver<std::string>& runtime_errors,
                                           const std::optional<WavWriter>& writer);

// The log lines of the two ways a session ends without its command.
struct WorkerTexts {
    std::string_view refused;  // the start command took no answer
    std::string_view closed;   // every sender of the command channel is gone
};

// The body of a worker thread. `Pipeline` gives:
//   Result<Value> start(const ErrorSender&)    the start-up; a failure's text emitted already
//   void release_failed_start()                what a failed start opened, closed
//   void clear_slots(optional<string> failure) the session's slots of its run, emptied
//   WavSlot& writer()
//   void report_runtime_error(const string&)   the log line and the error event
//   void end_cancelled(Receiver<string>&)      finished as a cancel, its file deleted
//   void end_failed(string, Receiver<string>&) after a runtime error (reported, slots cleared)
//   void end_kept(string, Receiver<string>&)   the file stopped at the format's end or a full disk
//   void serve(Command, Receiver<string>&)     the command that ends the session
template <class Pipeline, class Command, class Value>
void run_worker(Pipeline& pipeline, Receiver<Command>& commands, Sender<Result<Value>> startup,
                std::chrono::milliseconds command_wait, const WorkerTexts& texts) {
    auto [error_sender, runtime_errors] = channel<std::string>();
    ErrorSender errors = [sender = std::move(error_sender)](std::string text) {
        static_cast<void>(sender.send(std::move(text)));
    };
    Result<Value> started = pipeline.start(errors);
    if (!started) {
        static_cast<void>(startup.send(std::move(started)));
        pipeline.release_failed_start();
        pipeline.clear_slots(std::nullopt);
        return;
    }
    errors = nullptr;  // the audio threads hold the only senders
    if (!startup.send(std::move(started))) {
        ORVIA_WARN("voice::commands", "[voice_cmd] {}", texts.refused);
        pipeline.clear_slots(std::nullopt);  // before the closing events: the status reads idle with them
        pipeline.end_cancelled(runtime_errors);
        return;
    }
    { auto done = std::move(startup); }

    for (;;) {
        if (auto failure = runtime_errors.try_recv(); failure.value) {
            if (auto kept = writer_kept_ending(pipeline.writer())) {
                pipeline.end_kept(std::move(*kept), runtime_errors);
                return;
            }
            pipeline.report_runtime_error(*failure.value);
            // Before the closing events: the status reads idle with them, and a Stop that comes
            // now answers the failure.
            pipeline.clear_slots(*failure.value);
            pipeline.end_failed(std::move(*failure.value), runtime_errors);
            return;
        }
        auto command = commands.recv_for(command_wait);
        if (command.status == RecvStatus::Timeout) continue;
        if (command.status == RecvStatus::Closed) {
            ORVIA_WARN("voice::commands", "[voice_cmd] {}", texts.closed);
            pipeline.clear_slots(std::nullopt);  // before the closing events: the status reads idle with them
            pipeline.end_cancelled(runtime_errors);
            return;
        }
        pipeline.serve(std::move(*command.value), runtime_errors);
        return;
    }
}

}  // namespace orvia::voice
