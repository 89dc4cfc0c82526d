// The worker threads and the steps both capture pipelines take alike.
#include "plugins/voice/worker.hpp"

#include "plugins/voice/errors.hpp"
#include "plugins/voice/workers.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <vector>

namespace orvia::voice {

// ---- threads ----

void WorkerThreads::name_this_thread(const std::string& name) {
    // The system takes 15 bytes and refuses a longer name altogether.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Marks a run as over and wakes the joiners. The index operator creates the entry if the map has
// none yet; its thread is then not joinable, and join() and reap() pass over it until a thread is
// stored there.
void WorkerThreads::finished(std::uint64_t run) {
    {
        std::lock_guard guard(m_mutex);
        m_threads[run].done = true;
    }
    // Several callers may be waiting for different runs on this one condition, so all are woken
    // and each tests its own.
    m_changed.notify_all();
}

// True means the run has no thread left to wait for, which includes a run that is unknown or
// already joined. False means the deadline passed or the caller is that very thread.
bool WorkerThreads::join(std::uint64_t run, std::optional<Clock::time_point> deadline) {
    std::thread ended;
    {
        std::unique_lock guard(m_mutex);
        if (auto found = m_threads.find(run);
            found != m_threads.end() && found->second.thread.get_id() == std::this_thread::get_id()) {
            return false;  // a thread cannot wait for its own end
        }
        auto over = [&] {
            auto found = m_threads.find(run);
            return found == m_threads.end() || (found->second.done && found->second.thread.joinable());
        };
        if (deadline) {
            // The predicate is tested before waiting and again at the deadline, so a deadline
            // already past works as a poll.
            if (!m_changed.wait_until(guard, *deadline, over)) return false;
        } else {
            m_changed.wait(guard, over);
        }
        // Looked up afresh because the wait releases the mutex, and another join() or reap() may
        // have erased the entry.
        auto found = m_threads.find(run);
        if (found == m_threads.end()) return true;
        // Taking the thread and erasing its entry under one lock gives it a single owner, so two
        // callers cannot both join it.
        ended = std::move(found->second.thread);
        m_threads.erase(found);
    }
    // Past its last step: the join only waits for the thread's return.
    ended.join();
    return true;
}

// Joins the threads that are done and leaves running ones alone. They are collected under the lock
// and joined after it, so other callers are not held up meanwhile.
void WorkerThreads::reap() {
    std::vector<std::thread> ended;
    {
        std::lock_guard guard(m_mutex);
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            if (it->second.done && it->second.thread.joinable()) {
                ended.push_back(std::move(it->second.thread));
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& thread : ended) thread.join();
}

// Call it from outside the workers: join() refuses the calling thread and leaves its entry, so the
// loop would never see an empty map.
void WorkerThreads::join_all() {
    std::unique_lock guard(m_mutex);
    while (!m_threads.empty()) {
        // The key is copied because the entry may go once the mutex is released, which it must be
        // since join() locks it too.
        const std::uint64_t run = m_threads.begin()->first;
        guard.unlock();
        join(run);
        guard.lock();
    }
}

// ---- what both pipelines do alike ----

Result<void> open_session_file(CaptureSession& session, const std::string& folder, const std::string& stem,
                               std::uint32_t rate, std::uint64_t data_limit) {
    // The session is filled only after the file exists; a failure leaves it unchanged.
    auto created = create_session_wav(folder, stem, rate, data_limit);
    if (!created) return fail(created.error());
    session.file_name = std::move(created->file_name);
    session.path = std::move(created->path);
    session.path_text = std::move(created->path_text);
    session.writer = std::make_shared<WavSlot>();
    session.writer->writer.emplace(std::move(created->writer));
    return {};
}

Result<void> play_microphone(CaptureSession& session, const audio::Device& mic,
                             const std::shared_ptr<CaptureContext>& context, SessionKind kind) {
    using Kind = RecordingError::Kind;
    using audio::SampleFormat;
    // Announces the error on the event the context names and returns the same text.
    auto failed = [&](const RecordingError& error) -> Result<void> {
        std::string text = error.display();
        emit_error_event(context->events, *context->error_event, text);
        return fail(std::move(text));
    };
    const audio::StreamConfig& config = mic.config;
    // Unsigned samples are accepted for a dictation only; any other kind of session gets the
    // unsupported format error.
    const bool u16 = kind == SessionKind::Dictation && config.format == SampleFormat::U16;
    if (config.format != SampleFormat::I16 && config.format != SampleFormat::F32 && !u16) {
        return failed(RecordingError(Kind::BuildInputStream,
                                     fmt::format("Unsupported sample format: {}", audio::format_name(config.format))));
    }
    // Both callbacks hold the shared context by value, so it lives as long as they do.
    auto stream = audio::InputStream::open(
        mic.id, config, {},
        {.data = [context, kind](const audio::SampleBuffer& buffer) { input_data_callback(*context, kind, buffer); },
         .error = [context](const audio::StreamError& error) { input_stream_error_callback(*context, error); }});
    if (!stream) return failed(RecordingError(Kind::BuildInputStream, stream.error().message));
    session.microphone = std::move(stream.value());
    if (auto played = session.microphone->play(); !played) {
        return failed(RecordingError(Kind::PlayInputStream, played.error().message));
    }
    // Taken once the stream plays, so the time spent opening the device is not counted.
    session.started = std::chrono::steady_clock::now();
    return {};
}

std::optional<std::string> runtime_failure(Receiver<std::string>& runtime_errors,
                                           const std::optional<WavWriter>& writer) {
    // A full file is still a usable recording, so it hides even a queued runtime error. If the
    // last flush then failed, failure() is set as well and the error is reported below.
    if (writer && writer->full() && !writer->failure()) return std::nullopt;
    if (auto pending = runtime_errors.try_recv(); pending.value) return std::move(*pending.value);
    if (writer && writer->failure()) {
        return RecordingError(RecordingError::Kind::WriteFile, *writer->failure()).display();
    }
    return std::nullopt;
}

}  // namespace orvia::voice
