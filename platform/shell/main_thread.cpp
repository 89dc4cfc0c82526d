/*
 * Hands work from other threads to the thread that constructed the object, and lets askers wait
 * for answers. post() appends under m_mutex and fires the waker; run_pending() takes the whole
 * queue and runs it unlocked, so a job may post again. Each queued query shares a Ticket, whose
 * stage under its own mutex settles whether it runs or is given up. close() refuses later posts
 * and destroys what is queued, which releases the waiting askers.
 */
#include "platform/shell/main_thread.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvia::shell {

namespace {
constexpr std::chrono::steady_clock::duration SPIN_BEFORE_SLEEP = std::chrono::microseconds(50);
}

std::string unanswered_query_error(std::chrono::milliseconds bound, std::string_view what) {
    return fmt::format("the event loop did not answer within {} ms: {}", bound.count(), what);
}

MainThread::MainThread() : m_main(std::this_thread::get_id()) {}

void MainThread::set_log(LogSink log) {
    std::lock_guard lock(m_log_mutex);
    m_log = std::move(log);
}

// The stage is tested and set under one lock, so either this claim or the asker's giving up wins,
// and the query cannot start on a stack the asker has left. No notify is needed: at time-out
// wait_for() tests the stage again and finds Running.
bool MainThread::begin(Ticket& ticket) {
    std::lock_guard lock(ticket.mutex);
    if (ticket.stage == Ticket::Stage::GivenUp) return false;
    ticket.stage = Ticket::Stage::Running;
    return true;
}

void MainThread::finish(Ticket& ticket) {
    {
        std::lock_guard lock(ticket.mutex);
        ticket.stage = Ticket::Stage::Done;
    }
    ticket.changed.notify_all();
}

void MainThread::dropped(Ticket& ticket) {
    {
        std::lock_guard lock(ticket.mutex);
        // A ticket already given up keeps its stage, as its asker has stopped waiting.
        if (ticket.stage != Ticket::Stage::Queued) return;
        ticket.stage = Ticket::Stage::Dropped;
    }
    ticket.changed.notify_all();
}

bool MainThread::await_answer(Ticket& ticket, std::string_view what) {
    const auto bound = query_bound();
    std::unique_lock lock(ticket.mutex);
    const bool taken_up = ticket.changed.wait_for(lock, bound, [&] { return ticket.stage != Ticket::Stage::Queued; });
    if (!taken_up) {
        ticket.stage = Ticket::Stage::GivenUp;
        // Released before logging, so a loop arriving in begin() is not held up by the sink.
        lock.unlock();
        LogSink log;
        {
            std::lock_guard log_lock(m_log_mutex);
            log = m_log;
        }
        log_line(log, LogLevel::error, "shell", unanswered_query_error(bound, what));
        return false;
    }
    // Begun: it runs on this stack, so it is waited for to its end, however long it takes.
    ticket.changed.wait(lock, [&] {
        return ticket.stage == Ticket::Stage::Done || ticket.stage == Ticket::Stage::Dropped;
    });
    return true;
}

Result<void> MainThread::post(Job job) {
    std::function<void()> waker;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return fail(FAILED_TO_SEND);
        bool was_empty = m_jobs.empty();
        m_jobs.push_back(std::move(job));
        m_attention.store(true, std::memory_order_release);
        // Of three posts made before run_pending(), the first alone fires the waker. It is called
        // after the unlock, so it may call back into this object.
        if (was_empty) waker = m_waker;
    }
    m_ready.notify_one();
    if (waker) waker();
    return {};
}

Result<void> MainThread::run_or_queue(Job job) {
    if (is_main_thread()) {
        // Running in place bypasses post(), so the closed check is repeated here.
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
        // Jobs posted before the waker was set have used up the change from empty, so it is fired
        // for them here.
        pending = !m_jobs.empty();
    }
    if (pending && waker) waker();
}

size_t MainThread::run_pending() {
    std::deque<Job> jobs;
    {
        std::lock_guard lock(m_mutex);
        jobs.swap(m_jobs);
        // Reset under the lock post() sets it under, so no new job's signal is lost; after close()
        // it stays true.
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
    // close() also ends the wait, with the queue emptied, so the second test then gives false.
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
    m_closed_changed.notify_all();
    // `dropped` goes out of scope here, outside the lock: waiting queries learn they were dropped.
}

bool MainThread::wait_closed(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(m_mutex);
    return m_closed_changed.wait_for(lock, timeout, [&] { return m_closed; });
}

void MainThread::note_final_exit_begun() {
    std::lock_guard lock(m_mutex);
    if (!m_final_exit_begun) m_final_exit_begun = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> MainThread::final_exit_begun_at() const {
    std::lock_guard lock(m_mutex);
    return m_final_exit_begun;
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
