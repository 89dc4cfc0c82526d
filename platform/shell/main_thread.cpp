#include "platform/shell/main_thread.hpp"

#include <algorithm>

namespace orvia::shell {

namespace {
constexpr std::chrono::steady_clock::duration SPIN_BEFORE_SLEEP = std::chrono::microseconds(50);
}

MainThread::MainThread() : m_main(std::this_thread::get_id()) {}

Result<void> MainThread::post(Job job) {
    std::function<void()> waker;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return fail(FAILED_TO_SEND);
        bool was_empty = m_jobs.empty();
        m_jobs.push_back(std::move(job));
        m_attention.store(true, std::memory_order_release);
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
        m_attention.store(m_closed, std::memory_order_relaxed);
    }
    size_t count = jobs.size();
    for (auto& job : jobs) {
        if (closed()) break;  // a job ended the loop: the rest is dropped
        job();
    }
    return count;
}

bool MainThread::wait_for_jobs(std::chrono::steady_clock::duration timeout) {
    // A worker's answer usually comes within microseconds. Sleeping on the condition variable
    // for it costs a kernel wake-up on both threads, several times the wait itself.
    const auto start = std::chrono::steady_clock::now();
    const auto spin_until = start + std::min(timeout, SPIN_BEFORE_SLEEP);
    while (!m_attention.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spin_until)
        std::this_thread::yield();
    std::unique_lock lock(m_mutex);
    return m_ready.wait_until(lock, start + timeout, [&] { return m_closed || !m_jobs.empty(); }) &&
           !m_jobs.empty();
}

void MainThread::close() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_attention.store(true, std::memory_order_release);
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
