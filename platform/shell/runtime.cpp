#include "platform/shell/runtime.hpp"

#include "platform/base/fatal.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <pthread.h>

namespace orvia::shell {

namespace {

thread_local bool t_inside_runtime = false;

std::mutex g_runtime_mutex;
// Never destroyed: the process ends with _exit, and static destruction must not race the
// runtime's threads.
std::shared_ptr<Runtime>& g_runtime = *new std::shared_ptr<Runtime>();
std::atomic<Runtime*> g_runtime_ptr{nullptr};

}  // namespace

namespace detail {

namespace {
thread_local const HandOff* t_worker_of = nullptr;
}  // namespace

bool HandOff::give(Job& job) noexcept {
    int expected = WAITING;
    if (!m_state.compare_exchange_strong(expected, CLAIMED, std::memory_order_acquire)) return false;
    m_job = std::move(job);
    m_state.store(FULL, std::memory_order_release);
    return true;
}

namespace {
void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}  // namespace

void HandOff::spin_after_work(asio::io_context& io) {
    if (m_spin.count() <= 0) return;
    int expected = IDLE;
    if (!m_state.compare_exchange_strong(expected, WAITING, std::memory_order_acq_rel)) return;
    auto deadline = std::chrono::steady_clock::now() + m_spin;
    for (unsigned polls = 1;; ++polls) {
        int state = m_state.load(std::memory_order_acquire);
        if (state == FULL && m_state.compare_exchange_strong(state, BUSY, std::memory_order_acq_rel)) {
            Job job = std::move(m_job);
            job();
            job = nullptr;
            // Handlers posted to the io_context meanwhile are not left waiting for a long run of
            // hand-offs to end (with one worker, nobody else would run them).
            io.poll();
            expected = BUSY;
            if (!m_state.compare_exchange_strong(expected, WAITING, std::memory_order_acq_rel)) return;
            deadline = std::chrono::steady_clock::now() + m_spin;
            continue;
        }
        if (state == STOPPED) return;
        // Reading the clock costs more than a poll.
        if (state == WAITING && polls % 8 == 0 && std::chrono::steady_clock::now() >= deadline) {
            if (m_state.compare_exchange_strong(state, IDLE, std::memory_order_acq_rel)) return;
            continue;  // a poster claimed the slot: take its job first
        }
        cpu_relax();
    }
}

void HandOff::stop() noexcept {
    // A job given before this and not taken stays in the slot and is destroyed unrun, before
    // the io_context destroys the handlers it still holds.
    int state = m_state.load(std::memory_order_acquire);
    for (;;) {
        if (state == CLAIMED) {
            state = m_state.load(std::memory_order_acquire);
            continue;
        }
        if (m_state.compare_exchange_weak(state, STOPPED, std::memory_order_acq_rel)) return;
    }
}

bool HandOff::on_worker() const noexcept { return t_worker_of == this; }
void HandOff::enter_worker() noexcept { t_worker_of = this; }

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void blocking_body_failed(std::exception_ptr error) noexcept {
    fatal("blocking task failed: " + describe(error));
}

}  // namespace detail

// The blocking pool grows a thread only when no idle one can take the job; idle threads leave
// after a while, so a burst of file work does not keep 512 threads for the process's life.
// Every thread is joined, the last ones when the pool goes: a library's per-thread state (the
// TLS library's error queue, say) is released by the thread's own exit, which must be over before
// the process ends, and a finished thread's stack is kept until it is joined.
class BlockingPool {
public:
    BlockingPool(unsigned max_threads, std::chrono::milliseconds idle_timeout)
        : m_max_threads(max_threads == 0 ? 1 : max_threads), m_idle_timeout(idle_timeout) {}

    ~BlockingPool() {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        m_work.notify_all();
        m_all_gone.wait(lock, [&] { return m_running.empty(); });
        std::vector<std::thread> finished = std::move(m_finished);
        lock.unlock();
        for (auto& thread : finished) thread.join();
    }

    void submit(UniqueFunction<void()> job) {
        std::unique_lock lock(m_mutex);
        m_jobs.push_back(std::move(job));
        std::vector<std::thread> finished = std::move(m_finished);
        m_finished.clear();
        if (m_idle > m_jobs.size() - 1) {
            m_work.notify_one();
        } else if (m_running.size() < m_max_threads) {
            // Started under the lock, so that the thread finds its own entry when it leaves.
            try {
                std::thread thread([this] { work(); });
                const auto id = thread.get_id();
                m_running.emplace(id, std::move(thread));
            } catch (const std::system_error& e) {
                fatal(std::string("unable to start a blocking thread: ") + e.what());
            }
        }  // else queued until a thread frees up
        lock.unlock();
        for (auto& thread : finished) thread.join();
    }

private:
    void work() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_jobs.empty()) {
                ++m_idle;
                bool woke = m_work.wait_for(lock, m_idle_timeout,
                                            [&] { return m_stopping || !m_jobs.empty(); });
                --m_idle;
                if (m_jobs.empty() && (m_stopping || !woke)) break;
                if (m_jobs.empty()) continue;
            }
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
        // Handed to whoever joins next (a later submit, or the pool's end).
        auto self = m_running.find(std::this_thread::get_id());
        m_finished.push_back(std::move(self->second));
        m_running.erase(self);
        if (m_running.empty()) m_all_gone.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_all_gone;
    std::deque<UniqueFunction<void()>> m_jobs;
    std::unordered_map<std::thread::id, std::thread> m_running;
    std::vector<std::thread> m_finished;  // ended or ending, not joined yet
    size_t m_idle = 0;
    bool m_stopping = false;
    const unsigned m_max_threads;
    const std::chrono::milliseconds m_idle_timeout;
};

struct Runtime::Impl {
    explicit Impl(const RuntimeOptions& options)
        // On a single core a spinning worker would only keep the poster from running.
        : io(std::thread::hardware_concurrency() > 1 ? options.spin_after_work : std::chrono::microseconds(0)),
          blocking(options.max_blocking_threads, options.blocking_idle_timeout) {}

    detail::TaskContext io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> workers;
    BlockingPool blocking;
};

Result<std::shared_ptr<Runtime>> Runtime::build(RuntimeOptions options) {
    unsigned count = options.worker_threads;
    if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
    auto impl = std::make_unique<Impl>(options);
    std::shared_ptr<Runtime> runtime(new Runtime(std::move(impl)));
    try {
        for (unsigned i = 0; i < count; ++i) {
            runtime->m_impl->workers.emplace_back([impl = runtime->m_impl.get()] {
                t_inside_runtime = true;
                impl->io.hand_off.enter_worker();
                while (impl->io.run_one() != 0) impl->io.hand_off.spin_after_work(impl->io);
            });
        }
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return runtime;
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Runtime::~Runtime() {
    m_impl->work.reset();
    m_impl->io.hand_off.stop();
    m_impl->io.stop();
    for (auto& worker : m_impl->workers) {
        if (worker.joinable()) worker.join();
    }
}

asio::io_context& Runtime::io_context() noexcept { return m_impl->io; }
Runtime::executor_type Runtime::executor() noexcept { return m_impl->io.get_executor(); }
detail::HandOffExecutor<Runtime::executor_type> Runtime::task_executor() noexcept {
    return detail::HandOffExecutor<executor_type>(m_impl->io.get_executor());
}
unsigned Runtime::worker_count() const noexcept {
    return static_cast<unsigned>(m_impl->workers.size());
}

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(task_executor(), std::move(task), &Runtime::on_task_end);
}

void Runtime::submit_blocking(UniqueFunction<void()> job) { m_impl->blocking.submit(std::move(job)); }

void Runtime::on_task_end(std::exception_ptr error) {
    // Asio's `detached` would swallow this; a failed task is a broken expectation.
    if (error) fatal("task failed: " + detail::describe(error));
}

void Runtime::enter_block_on() {
    if (t_inside_runtime) fatal("cannot block on the runtime from inside the runtime or the event loop");
    t_inside_runtime = true;
}

void Runtime::leave_block_on() noexcept { t_inside_runtime = false; }

void Runtime::block_on(asio::awaitable<void> task) {
    enter_block_on();
    asio::io_context local;
    asio::co_spawn(local, std::move(task), &Runtime::on_task_end);
    local.run();
    leave_block_on();
}

void set_async_runtime(std::shared_ptr<Runtime> runtime) {
    if (!runtime) fatal("set_async_runtime: no runtime given");
    std::lock_guard lock(g_runtime_mutex);
    if (g_runtime) fatal("the asynchronous runtime was already handed to the shell");
    g_runtime = std::move(runtime);
    g_runtime_ptr.store(g_runtime.get(), std::memory_order_release);
}

Runtime& async_runtime() {
    Runtime* runtime = g_runtime_ptr.load(std::memory_order_acquire);
    if (!runtime) fatal("the asynchronous runtime has not been handed to the shell");
    return *runtime;
}

bool has_async_runtime() noexcept { return g_runtime_ptr.load(std::memory_order_acquire) != nullptr; }

namespace {

sigset_t exit_signal_mask() noexcept {
    sigset_t mask;
    sigemptyset(&mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, signal);
    return mask;
}

}  // namespace

void block_exit_signals() noexcept {
    const sigset_t mask = exit_signal_mask();
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

asio::signal_set& hold_exit_signals(Runtime& runtime) {
    static std::mutex mutex;
    // Never destroyed, like the runtime it is bound to.
    static asio::signal_set* held = nullptr;
    std::lock_guard lock(mutex);
    if (!held) {
        held = new asio::signal_set(runtime.io_context(), SIGTERM, SIGINT, SIGHUP);
        const sigset_t mask = exit_signal_mask();
        pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
    }
    return *held;
}

bool inside_runtime() noexcept { return t_inside_runtime; }

InsideRuntimeScope::InsideRuntimeScope() noexcept : m_previous(t_inside_runtime) { t_inside_runtime = true; }
InsideRuntimeScope::~InsideRuntimeScope() { t_inside_runtime = m_previous; }

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace orvia::shell
