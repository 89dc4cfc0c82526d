#pragma once
// The main thread's job queue. The rule every window, menu and tray request follows:
// - made on the main thread it runs at once, in place;
// - made on another thread it is queued, and a query waits for its answer;
// - close and destroy (and run_on_main_thread) are always queued.
// Jobs run in the order they were queued. Once the loop is gone, posting fails and jobs still
// queued are dropped (a waiting query then gets an error).
//
// A backend drives the queue: it calls run_pending() on the main thread whenever the waker
// fired (GTK: from a g_main_context_invoke callback), or waits with wait_for_jobs().

#include "platform/base/result.hpp"
#include "platform/shell/detail/unique_function.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace orvia::shell {

inline constexpr const char* FAILED_TO_SEND = "failed to send message to the event loop";
inline constexpr const char* FAILED_TO_RECEIVE = "failed to receive message from the event loop";

class MainThread {
public:
    using Job = UniqueFunction<void()>;

    // The constructing thread is the main thread.
    MainThread();

    bool is_main_thread() const noexcept { return std::this_thread::get_id() == m_main; }

    // Always queued.
    [[nodiscard]] Result<void> post(Job job);
    // In place on the main thread, queued elsewhere.
    [[nodiscard]] Result<void> run_or_queue(Job job);
    // In place on the main thread; from elsewhere queued, waiting for the answer.
    template <class F>
    auto query(F&& fn) -> Result<std::invoke_result_t<F&>>;

    // Backend side (main thread).
    void set_waker(std::function<void()> waker);  // called after each empty -> non-empty change
    size_t run_pending();                          // runs the jobs queued so far
    // True when jobs wait. It looks for them for a few microseconds before it sleeps.
    bool wait_for_jobs(std::chrono::steady_clock::duration timeout);
    void close();                                  // the loop is gone: drop jobs, refuse posts
    bool closed() const;
    size_t pending_jobs() const;

private:
    const std::thread::id m_main;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Job> m_jobs;
    std::function<void()> m_waker;
    bool m_closed = false;
    // Jobs wait or the loop is gone: what a waiting main thread reads without the lock.
    std::atomic<bool> m_attention{false};
};

template <class F>
auto MainThread::query(F&& fn) -> Result<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    if (is_main_thread()) {
        if constexpr (std::is_void_v<T>) {
            fn();
            return {};
        } else {
            return fn();
        }
    }
    std::promise<Result<T>> promise;
    auto answer = promise.get_future();
    auto job = [fn = std::forward<F>(fn), promise = std::move(promise)]() mutable {
        if constexpr (std::is_void_v<T>) {
            fn();
            promise.set_value(Result<T>{});
        } else {
            promise.set_value(Result<T>(fn()));
        }
    };
    if (auto posted = post(std::move(job)); !posted) return fail(std::move(posted).error());
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return fail(FAILED_TO_RECEIVE);  // dropped because the loop ended
    }
}

}  // namespace orvia::shell
