#pragma once
// The asynchronous runtime: an io_context run by one worker per core (I/O and timers), and a
// blocking pool of at most 512 threads. The application builds it, hands it to the shell once,
// and from then on every task of the shell and its plugins runs on it.
// A worker that has just run a job spins for a few tens of microseconds (one at a time), and a
// task started or resumed meanwhile is handed to it without a kernel wake-up.
//
//   shell::spawn([app]() -> asio::awaitable<void> {
//       co_await shell::sleep_for(std::chrono::seconds(1));
//       auto read = [path] { return read_big_file(path); };
//       auto text = co_await shell::spawn_blocking(std::move(read));
//   });
//
// A task that throws, and a blocking body that throws, end the process with the message.
//
// g++ 12 destroys a lambda or brace-initialised temporary twice when it is written inside a
// co_await expression (`co_await spawn_blocking([s] {...})` is a double free). Name it first,
// as above; temporaries of ordinary classes (std::string(...)) are not affected.

#include "platform/base/result.hpp"
#include "platform/shell/asio.hpp"
#include "platform/shell/core/worker_hand_off.hpp"
#include "platform/base/unique_function.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace orvia::shell {

struct RuntimeOptions {
    unsigned worker_threads = 0;  // 0: one per available core
    unsigned max_blocking_threads = 512;
    std::chrono::milliseconds blocking_idle_timeout{10'000};
    // How long a worker that has just run a job waits, spinning, for the next one (one worker
    // at a time); zero: workers sleep at once.
    std::chrono::microseconds spin_after_work{50};
};

class Runtime {
public:
    using executor_type = asio::io_context::executor_type;

    // Starts the worker threads. Fails only when a thread cannot be started.
    [[nodiscard]] static Result<std::shared_ptr<Runtime>> build(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // For plugins that run their own Asio objects (Beast servers, timers, sockets) here.
    asio::io_context& io_context() noexcept;
    executor_type executor() noexcept;
    unsigned worker_count() const noexcept;

    // Starts a task. An exception escaping it is fatal, with its message.
    void spawn(asio::awaitable<void> task);
    template <class F>
        requires std::is_invocable_r_v<asio::awaitable<void>, F>
    void spawn(F&& make_task) {
        // co_spawn keeps the callable (and its captures) alive for the task's whole life.
        asio::co_spawn(task_executor(), std::forward<F>(make_task), &Runtime::on_task_end);
    }

    // Runs `body` on the blocking pool; the awaiting task resumes on its own executor.
    template <class F>
    auto spawn_blocking(F body) -> asio::awaitable<std::invoke_result_t<F&>>;

    // Runs `task` to completion on the calling thread (the process entry's blocking entry).
    // Fatal when called from a worker or from inside the event loop.
    template <class T>
    T block_on(asio::awaitable<T> task);
    void block_on(asio::awaitable<void> task);

    // Queues a job on the blocking pool (grows to max_blocking_threads, then queues).
    void submit_blocking(UniqueFunction<void()> job);

    static void on_task_end(std::exception_ptr error);

private:
    struct Impl;
    explicit Runtime(std::unique_ptr<Impl> impl);
    detail::HandOffExecutor<executor_type> task_executor() noexcept;
    void enter_block_on();
    void leave_block_on() noexcept;
    std::unique_ptr<Impl> m_impl;
};

// The hand-over. A second call is fatal.
void set_async_runtime(std::shared_ptr<Runtime> runtime);
// The runtime handed over; fatal when there is none yet.
Runtime& async_runtime();
bool has_async_runtime() noexcept;

// SIGTERM, SIGINT and SIGHUP ask the application to exit; App::run watches them once its loop
// runs. The process entry blocks them before anything else runs, so that one arriving while the
// program starts waits instead of killing it; hold_exit_signals (the entry calls it as soon as
// the runtime exists, before any child process is started) installs their handler and unblocks
// them on the calling thread, and a signal that came in between then waits in the returned set.
// Threads started before keep them blocked, which is harmless: the handler is process-wide.
void block_exit_signals() noexcept;
asio::signal_set& hold_exit_signals(Runtime& runtime);

// True on a worker thread of a runtime or on the main thread while the event loop runs:
// code there must not block on the runtime.
bool inside_runtime() noexcept;

// Marks the calling thread as inside the runtime for the guard's life (the event loop uses it).
class InsideRuntimeScope {
public:
    InsideRuntimeScope() noexcept;
    ~InsideRuntimeScope();
    InsideRuntimeScope(const InsideRuntimeScope&) = delete;
    InsideRuntimeScope& operator=(const InsideRuntimeScope&) = delete;

private:
    bool m_previous;
};

// Shorthands on the handed-over runtime.
inline void spawn(asio::awaitable<void> task) { async_runtime().spawn(std::move(task)); }
template <class F>
    requires std::is_invocable_r_v<asio::awaitable<void>, F>
void spawn(F&& make_task) {
    async_runtime().spawn(std::forward<F>(make_task));
}
template <class F>
auto spawn_blocking(F body) -> asio::awaitable<std::invoke_result_t<F&>> {
    return async_runtime().spawn_blocking(std::move(body));
}
// Sleeps on the awaiting task's own executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// ---- implementation of the templates ----

namespace detail {
[[noreturn]] void blocking_body_failed(std::exception_ptr error) noexcept;
std::string describe(std::exception_ptr error);
}  // namespace detail

template <class F>
auto Runtime::spawn_blocking(F body) -> asio::awaitable<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<T>) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this, &body](auto handler) {
                submit_blocking([handler = std::move(handler), body = std::move(body)]() mutable {
                    try {
                        body();
                    } catch (...) {
                        detail::blocking_body_failed(std::current_exception());
                    }
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, std::move(handler));
                });
            },
            asio::use_awaitable);
    } else {
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
            [this, &body](auto handler) {
                submit_blocking([handler = std::move(handler), body = std::move(body)]() mutable {
                    std::optional<T> value;
                    try {
                        value.emplace(body());
                    } catch (...) {
                        detail::blocking_body_failed(std::current_exception());
                    }
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [handler = std::move(handler), value = std::move(value)]() mutable {
                        std::move(handler)(std::move(*value));
                    });
                });
            },
            asio::use_awaitable);
    }
}

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
    enter_block_on();
    asio::io_context local;
    std::optional<T> result;
    asio::co_spawn(local, std::move(task), [&](std::exception_ptr error, T value) {
        on_task_end(error);
        result.emplace(std::move(value));
    });
    local.run();
    leave_block_on();
    return std::move(*result);
}

}  // namespace orvia::shell
