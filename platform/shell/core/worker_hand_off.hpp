#pragma once
// How a job reaches a runtime worker without a kernel wake-up. Posting to a sleeping worker
// costs the poster a futex wake (about 10 us on a VM, more than the job itself), so a worker
// that has just run a job waits a few tens of microseconds for the next one, spinning; a job
// posted through the task executor while it waits is handed to it directly. At most one worker
// spins at a time, only right after work, and for a bounded time: an idle runtime sleeps.

#include "platform/shell/asio.hpp"
#include "platform/base/unique_function.hpp"

#include <atomic>
#include <chrono>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>

namespace orvia::shell::detail {

class HandOff {
public:
    using Job = UniqueFunction<void()>;

    explicit HandOff(std::chrono::nanoseconds spin) noexcept : m_spin(spin) {}
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;

    // A worker is waiting for a job (a hint: give() may still refuse).
    bool waiting() const noexcept { return m_state.load(std::memory_order_relaxed) == WAITING; }
    // Moves the job to the waiting worker; false, with the job untouched, when none waits.
    bool give(Job& job) noexcept;

    // Worker side: after a job, waits up to the spin time for another, running those it gets
    // and then what `io` has ready. Returns at once when another worker already waits, and
    // once stop() was called.
    void spin_after_work(asio::io_context& io);
    void stop() noexcept;

    // The calling thread is one of the workers this hand-off serves.
    bool on_worker() const noexcept;
    void enter_worker() noexcept;

private:
    // WAITING -> CLAIMED -> FULL by a poster; FULL -> BUSY -> WAITING by the spinning worker.
    enum State : int { IDLE, WAITING, CLAIMED, FULL, BUSY, STOPPED };
    const std::chrono::nanoseconds m_spin;
    std::atomic<int> m_state{IDLE};
    Job m_job;
};

// The runtime's io_context, carrying the hand-off: the executor below finds it there, and so
// stays as small as the io_context's own (asio stores executors of that size without allocating).
class TaskContext : public asio::io_context {
public:
    explicit TaskContext(std::chrono::nanoseconds spin) noexcept : hand_off(spin) {}
    HandOff hand_off;
};

// The executor tasks are started on: the io_context's, except that a job posted while a worker
// spins goes to that worker, and that a job allowed to run in place runs in place on a worker
// that is outside the io_context's loop (the spinning one). Made only from a TaskContext.
template <class Inner>
class HandOffExecutor {
public:
    explicit HandOffExecutor(Inner inner) noexcept : m_inner(std::move(inner)) {}

    template <class Property>
        requires asio::can_query<const Inner&, Property>::value
    decltype(auto) query(const Property& property) const
        noexcept(asio::is_nothrow_query<const Inner&, Property>::value) {
        return asio::query(m_inner, property);
    }

    template <class Property>
        requires asio::can_require<const Inner&, Property>::value
    auto require(const Property& property) const {
        using Required = std::decay_t<decltype(asio::require(m_inner, property))>;
        return HandOffExecutor<Required>(asio::require(m_inner, property));
    }

    template <class F>
    void execute(F&& f) const {
        namespace execution = asio::execution;
        const bool may_block = asio::query(m_inner, execution::blocking) != execution::blocking.never;
        HandOff& hand_off = static_cast<TaskContext&>(m_inner.context()).hand_off;
        if (may_block && hand_off.on_worker()) {
            // Outside the loop (spinning) asio would post it, and wake a sleeping worker for it.
            if (m_inner.running_in_this_thread())
                execution::execute(m_inner, std::forward<F>(f));
            else
                std::forward<F>(f)();
            return;
        }
        if (hand_off.waiting()) {
            HandOff::Job job(std::forward<F>(f));
            if (!hand_off.give(job)) execution::execute(m_inner, std::move(job));
            return;
        }
        execution::execute(m_inner, std::forward<F>(f));
    }

    friend bool operator==(const HandOffExecutor& a, const HandOffExecutor& b) noexcept {
        return a.m_inner == b.m_inner;
    }
    friend bool operator!=(const HandOffExecutor& a, const HandOffExecutor& b) noexcept { return !(a == b); }

private:
    Inner m_inner;
};

}  // namespace orvia::shell::detail
