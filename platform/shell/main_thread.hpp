#pragma once
// The main thread's job queue. The rule every window, menu and tray request follows:
// - made on the main thread it runs at once, in place;
// - made on another thread it is queued, and a query waits for its answer;
// - close and destroy (and run_on_main_thread) are always queued.
// Jobs run in the order they were queued. Once the loop is gone, posting fails and jobs still
// queued are dropped (a waiting query then gets an error).
//
// A query from another thread waits at most its bound (QUERY_BOUND) for the loop to take it up;
// after that it answers an error naming its question, logged once, and the query never runs.
// So a loop that is stuck (on a lock the asker holds, say) costs one error, not the program.
// A query the loop has begun is waited for to its end: it works on the asker's stack.
//
//   auto size = main.query("inner_size of window `main`", [&] { return model.inner_size; });
//
// A backend drives the queue: it calls run_pending() on the main thread whenever the waker
// fired (GTK: from a g_main_context_invoke callback), or waits with wait_for_jobs().

#include "platform/base/result.hpp"
#include "platform/base/unique_function.hpp"
#include "platform/shell/log_sink.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace orvia::shell {

inline constexpr const char* FAILED_TO_SEND = "failed to send message to the event loop";
inline constexpr const char* FAILED_TO_RECEIVE = "failed to receive message from the event loop";
// How long a query from another thread waits for the loop to take it up.
inline constexpr std::chrono::milliseconds QUERY_BOUND{3000};

// "the event loop did not answer within 3000 ms: inner_size of window `main`"
std::string unanswered_query_error(std::chrono::milliseconds bound, std::string_view what);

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
    // In place on the main thread; from elsewhere queued, waiting for the answer within the
    // query bound. `what` names the question in the error of a query the loop did not take up.
    template <class F>
    auto query(std::string_view what, F&& fn) -> Result<std::invoke_result_t<F&>>;

    // Tests shorten it; everything else leaves it at QUERY_BOUND.
    void set_query_bound(std::chrono::milliseconds bound) { m_query_bound.store(bound.count()); }
    std::chrono::milliseconds query_bound() const { return std::chrono::milliseconds(m_query_bound.load()); }
    // Where the error of an unanswered query is logged (target "shell").
    void set_log(LogSink log);

    // Backend side (main thread).
    void set_waker(std::function<void()> waker);  // called after each empty -> non-empty change
    size_t run_pending();                          // runs the jobs queued so far
    // True when jobs wait. It looks for them for a few microseconds before it sleeps.
    bool wait_for_jobs(std::chrono::steady_clock::duration timeout);
    void close();                                  // the loop is gone: drop jobs, refuse posts
    bool closed() const;
    // Any thread: true once close() has run, false when `timeout` passed first.
    bool wait_closed(std::chrono::steady_clock::duration timeout) const;
    size_t pending_jobs() const;
    // The loop has begun the final exit (its hooks run now, close() follows them): noted once.
    void note_final_exit_begun();
    // When that was; none before.
    std::optional<std::chrono::steady_clock::time_point> final_exit_begun_at() const;

private:
    // One query's meeting point between the asker and the loop.
    struct Ticket {
        enum class Stage { Queued, Running, Done, GivenUp, Dropped };
        std::mutex mutex;
        std::condition_variable changed;
        Stage stage = Stage::Queued;
    };
    template <class T>
    struct TypedTicket : Ticket {
        std::optional<Result<T>> answer;
    };
    // The loop's side: true when the query may run (it was not given up).
    static bool begin(Ticket& ticket);
    static void finish(Ticket& ticket);
    // Marks a job destroyed without running (dropped with the queue).
    static void dropped(Ticket& ticket);
    // The asker's side: waits for the loop within the bound; false when it gave the query up.
    bool await_answer(Ticket& ticket, std::string_view what);

    const std::thread::id m_main;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    mutable std::condition_variable m_closed_changed;  // apart from m_ready: its waiter is the loop
    std::deque<Job> m_jobs;
    std::function<void()> m_waker;
    bool m_closed = false;
    std::optional<std::chrono::steady_clock::time_point> m_final_exit_begun;
    // Jobs wait or the loop is gone: what a waiting main thread reads without the lock.
    std::atomic<bool> m_attention{false};
    std::atomic<long long> m_query_bound{QUERY_BOUND.count()};
    std::mutex m_log_mutex;
    LogSink m_log;
};

template <class F>
auto MainThread::query(std::string_view what, F&& fn) -> Result<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    if (is_main_thread()) {
        if constexpr (std::is_void_v<T>) {
            fn();
            return {};
        } else {
            return fn();
        }
    }
    auto ticket = std::make_shared<TypedTicket<T>>();
    // The job runs `fn` where it stands, on this stack: await_answer() never returns while the
    // job may still start it.
    struct Run {
        std::shared_ptr<TypedTicket<T>> ticket;
        std::remove_reference_t<F>* fn;
        bool ran = false;
        Run(std::shared_ptr<TypedTicket<T>> t, std::remove_reference_t<F>* f) : ticket(std::move(t)), fn(f) {}
        Run(Run&& other) noexcept : ticket(std::move(other.ticket)), fn(other.fn), ran(other.ran) {}
        Run& operator=(Run&&) = delete;
        ~Run() {
            if (ticket && !ran) dropped(*ticket);
        }
        void operator()() {
            ran = true;
            if (!begin(*ticket)) return;
            if constexpr (std::is_void_v<T>) {
                (*fn)();
                ticket->answer.emplace();
            } else {
                ticket->answer.emplace((*fn)());
            }
            finish(*ticket);
        }
    };
    if (auto posted = post(Run(ticket, &fn)); !posted) return fail(std::move(posted).error());
    if (!await_answer(*ticket, what)) return fail(unanswered_query_error(query_bound(), what));
    if (!ticket->answer) return fail(FAILED_TO_RECEIVE);  // dropped because the loop ended
    return std::move(*ticket->answer);
}

}  // namespace orvia::shell
