#include "platform/shell/main_thread.hpp"

namespace orvia::shell {

MainThread::MainThread() : m_main(std::this_thread::get_id()) {}

Result<void> MainThread::post(Job job) {
    std::function<void()> waker;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return fail(FAILED_TO_SEND);
        bool was_empty = m_jobs.empty();
        m_jobs.push_back(std::move(job));
        if (was_empty) waker = m_waker;
    }
    m_ready.notify_one();
    if (waker) waker();
    return {};
}

Result<void> MainThread::run_or_queue(Job job) {
    if (is_main_thread()) {
        if (closed()) return fail(FAILED_TO_SEND);
        job();
        return {};
    }
    return post(std::move(job));
}

void MainThread::set_waker(std::function<void()> waker) {
    bool pending;
    {
        std::lock_guard lock(m_mutex);
        m_waker = waker;
        pending = !m_jobs.empty();
    }
    if (pending && waker) waker();
}

size_t MainThread::run_pending() {
    std::deque<Job> jobs;
    {
        std::lock_guard lock(m_mutex);
        jobs.swap(m_jobs);
    }
    size_t count = jobs.size();
    for (auto& job : jobs) {
        if (closed()) break;  // a job ended the loop: the rest is dropped
        job();
    }
    return count;
}

bool MainThread::wait_for_jobs(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(m_mutex);
    return m_ready.wait_for(lock, timeout, [&] { return m_closed || !m_jobs.empty(); }) &&
           !m_jobs.empty();
}

void MainThread::close() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_jobs);
    }
    m_ready.notify_all();
    // `dropped` goes out of scope here, outside the lock: waiting queries see a broken promise.
}

size_t MainThread::pending_jobs() const {
    std::lock_guard lock(m_mutex);
    return m_jobs.size();
}

bool MainThread::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

}  // namespace orvia::shell
