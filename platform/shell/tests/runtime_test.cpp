/*
 * Exercises the shell's runtime from outside: coroutine tasks, the pool for blocking jobs,
 * block_on, processor use when idle, and teardown. Tests of the shared runtime call ensure_runtime
 * first, while those that need certain limits, or that destroy the runtime, build one of their
 * own. Results come back to the test thread through promises, atomics and a condition variable.
 * The death tests run their statement in a child process and match the message it leaves on dying.
 */
#include "platform/shell/runtime.hpp"
#include "platform/shell/tests/fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <time.h>

namespace orvia::shell {
namespace {

TEST(Runtime, SpawnSleepAndBlockingPoolResumeTheTask) {
    testing::ensure_runtime();
    std::promise<std::string> done;
    auto finished = done.get_future();
    spawn([&done]() -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(2));
        // Taken after the sleep, because the task may resume on a different worker than the one it
        // started on.
        auto caller = std::this_thread::get_id();
        auto work = [caller] { return std::this_thread::get_id() != caller ? std::string("other thread") : std::string("same thread"); };
        auto where = co_await spawn_blocking(std::move(work));
        // A job without a result goes through the void form of spawn_blocking, which must resume
        // the task as well.
        auto nothing = [] {};
        co_await spawn_blocking(std::move(nothing));
        done.set_value(where);
    });
    // A task that never resumes fails here after ten seconds, where get() alone would wait for
    // ever.
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(finished.get(), "other thread");
}

TEST(Runtime, BlockingPoolNeverExceedsItsLimit) {
    // The 3 is the limit under test: however many jobs are queued, no more than three may run at
    // once.
    auto built = Runtime::build(RuntimeOptions{2, 3, std::chrono::milliseconds(50)});
    ASSERT_TRUE(built);
    auto runtime = std::move(built).value();
    std::atomic<int> running{0}, peak{0}, finished{0};
    std::mutex mutex;
    std::condition_variable all_done;
    for (int i = 0; i < 12; ++i) {
        runtime->submit_blocking([&] {
            int now = ++running;
            int seen = peak.load();
            // Raises peak to now unless it is already as high. A failed exchange reloads seen:
            // with now 3 and seen 1, if another job has just stored 2, the exchange fails, seen
            // becomes 2 and the next round stores 3.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // work, not synchronisation
            --running;
            // Counting and notifying under the mutex keeps the wake-up from falling between the
            // waiter's check of finished and its sleep.
            std::lock_guard lock(mutex);
            ++finished;
            all_done.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(all_done.wait_for(lock, std::chrono::seconds(10), [&] { return finished == 12; }));
    EXPECT_LE(peak.load(), 3);
    // Twelve jobs of 5 ms queued together must overlap; a pool that ran them one by one would also
    // pass the upper bound.
    EXPECT_GE(peak.load(), 2);
}

TEST(Runtime, BlockOnRunsOnTheCallingThread) {
    testing::ensure_runtime();
    auto caller = std::this_thread::get_id();
    // The closure is a temporary, but it lives to the end of the full expression, so its captured
    // caller id is still there while block_on runs the coroutine.
    auto value = async_runtime().block_on([caller]() -> asio::awaitable<int> {
        co_await sleep_for(std::chrono::milliseconds(1));
        co_return std::this_thread::get_id() == caller ? 42 : -1;
    }());
    EXPECT_EQ(value, 42);
}

// Processor time of all threads of the process together, so a spinning worker adds to it while a
// sleeping thread does not.
std::chrono::nanoseconds process_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Tasks started back to back from other threads, as commands are: each one may be handed to
// the worker still spinning after the previous one.
TEST(Runtime, TasksStartedBackToBackFromManyThreadsAllRunOnWorkers) {
    auto runtime = Runtime::build(RuntimeOptions{2}).value();
    constexpr int POSTERS = 4, TASKS = 2000;
    std::atomic<int> ran{0}, off_worker{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < POSTERS; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < TASKS; ++i) {
                // Shared with the task, since a poster that gives up at its deadline leaves this
                // scope before the task has stored to the flag.
                auto done = std::make_shared<std::atomic<bool>>(false);
                runtime->spawn([&, done, i]() -> asio::awaitable<void> {
                    if (!inside_runtime()) ++off_worker;
                    // One task in eight goes through the blocking pool and must come back to a
                    // worker. Adding p staggers the posters: poster 0 does it at i = 0, 8, 16,
                    // poster 3 at i = 5, 13, 21.
                    if ((i + p) % 8 == 0) {
                        auto nothing = [] {};
                        co_await runtime->spawn_blocking(std::move(nothing));
                        if (!inside_runtime()) ++off_worker;
                    }
                    ++ran;
                    done->store(true, std::memory_order_release);
                });
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // The poster waits for its own task before starting the next, so at most four
                // tasks are under way and workers keep running out of work just before more
                // arrives.
                while (!done->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                if (!done->load()) return;  // lost: the count below says so
            }
        });
    }
    for (auto& poster : posters) poster.join();
    EXPECT_EQ(ran.load(), POSTERS * TASKS);
    EXPECT_EQ(off_worker.load(), 0);
}

// Workers may spin for the next task right after one, never while the runtime is idle.
TEST(Runtime, IdleRuntimeUsesNoProcessorTime) {
    auto runtime = Runtime::build(RuntimeOptions{2}).value();
    // A run of short tasks first, so that the workers have had reason to spin when the measurement
    // begins.
    for (int i = 0; i < 100; ++i) {
        std::promise<void> done;
        runtime->spawn([&done]() -> asio::awaitable<void> {
            done.set_value();
            co_return;
        });
        done.get_future().wait();
    }
    auto before = process_cpu_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // One worker spinning through the 500 ms would use about 500 ms of processor time, ten times
    // the allowance.
    EXPECT_LT(process_cpu_time() - before, std::chrono::milliseconds(50));
}

TEST(Runtime, DestroyingTheRuntimeEndsAWorkerSpinningForWork) {
    RuntimeOptions options{2};
    // Far longer than the 5 seconds allowed below, so a teardown that let the spin run out would
    // fail.
    options.spin_after_work = std::chrono::seconds(30);
    auto runtime = Runtime::build(options).value();
    std::promise<void> done;
    runtime->spawn([&done]() -> asio::awaitable<void> {
        done.set_value();
        co_return;
    });
    done.get_future().wait();
    auto start = std::chrono::steady_clock::now();
    runtime.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// What a library keeps per thread (the TLS library's error queue, say) is released as the thread
// ends; a runtime that is gone must have no blocking thread still ending, or the process exits
// beside it (and a leak checker finds that state unreachable).
std::atomic<int> g_blocking_threads_ended{0};
// Makes the end of a thread slow enough to observe. The counter rises after the sleep, so it
// counts threads that have got through this destructor, not those that have merely begun to end.
struct SlowThreadState {
    ~SlowThreadState() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ++g_blocking_threads_ended;
    }
};

TEST(Runtime, DestroyingTheRuntimeWaitsForEveryBlockingThreadToEnd) {
    RuntimeOptions options{1};
    options.blocking_idle_timeout = std::chrono::milliseconds(20);
    auto runtime = Runtime::build(options).value();
    auto run_one = [&] {
        std::promise<void> ran;
        runtime->submit_blocking([&ran] {
            thread_local SlowThreadState state;
            static_cast<void>(&state);
            ran.set_value();
        });
        ran.get_future().wait();
    };
    run_one();
    // The first thread leaves idle; the second job gets a thread of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run_one();
    // The first thread left idle after about 20 ms and is likely still in its 300 ms destructor;
    // the second has just finished its job. reset() has to outlast both for the count to reach 2.
    runtime.reset();
    EXPECT_EQ(g_blocking_threads_ended.load(), 2);
}

using RuntimeDeathTest = ::testing::Test;

TEST_F(RuntimeDeathTest, ThrowingTaskIsFatalWithItsMessage) {
    // The threadsafe style starts the test binary afresh for the child, which matters here because
    // a plain fork would copy none of the parent's other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            testing::ensure_runtime();
            spawn([]() -> asio::awaitable<void> {
                throw std::runtime_error("disk on fire");
                // Never reached, but it makes the lambda a coroutine, so the exception is thrown
                // when the task runs and not while the lambda is being called.
                co_return;
            });
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        "task failed: disk on fire");
}

// ensure_runtime has already handed a runtime over, so this second one must end the process
// instead of replacing the first under running tasks.
TEST_F(RuntimeDeathTest, SecondHandOverIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            testing::ensure_runtime();
            set_async_runtime(Runtime::build(RuntimeOptions{1}).value());
        },
        "already handed to the shell");
}

TEST_F(RuntimeDeathTest, BlockingOnTheRuntimeFromInsideIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            testing::ensure_runtime();
            spawn([]() -> asio::awaitable<void> {
                // Runs as a task on the runtime it tries to block on. The sleep after the spawn
                // gives it time to die; a statement that returned normally would fail the death
                // test.
                async_runtime().block_on([]() -> asio::awaitable<void> { co_return; }());
                co_return;
            });
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        "cannot block on the runtime from inside");
}

}  // namespace
}  // namespace orvia::shell
