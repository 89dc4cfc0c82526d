#include "platform/shell/tests/fixture.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace orvia::shell {
namespace {

using testing::Harness;

struct MainThreadTest : ::testing::Test {
    void SetUp() override {
        Builder builder;
        builder.log([this](LogLevel level, std::string_view target, std::string_view line) {
            std::lock_guard lock(log_mutex);
            logged.push_back((level == LogLevel::error ? "ERROR " : "INFO ") + std::string(target) + ": " +
                             std::string(line));
        });
        ASSERT_TRUE(h.build(std::move(builder)));
        h->start();
        auto created = h.handle().create_window(WindowConfig{.label = "main", .url = "/main", .title = "Talvoro"});
        ASSERT_TRUE(created);
    }
    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex);
        return logged;
    }
    Harness h;
    std::mutex log_mutex;
    std::vector<std::string> logged;
};

TEST_F(MainThreadTest, RequestOnTheMainThreadRunsInPlace) {
    auto window = **h.handle().get_window("main");
    ASSERT_TRUE(window.set_title("changed"));
    EXPECT_EQ(h->window("main")->config.title, "changed");  // no pump needed
    // A failure of the toolkit reaches the caller on the main thread.
    h->backend().fail_next("main", WindowChange::Shown, "no display");
    auto shown = window.show();
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message, "no display");
}

TEST_F(MainThreadTest, SetterFromAWorkerIsQueuedAndQueryWaitsForTheAnswer) {
    auto app = h.handle();
    std::atomic<bool> accepted{false}, finished{false};
    Result<std::string> seen = fail("not yet");
    std::thread worker([&] {
        auto window = **app.get_window("main");  // a query: waits for the main thread
        accepted = window.set_title("from worker").ok();
        seen = window.title();  // queued after the setter, so it sees it
        finished = true;
    });
    ASSERT_TRUE(h->pump_until([&] { return finished.load(); }));
    worker.join();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(*seen, "from worker");
}

TEST_F(MainThreadTest, ManyWorkersQueryingAtOnceAllGetAnswers) {
    auto app = h.handle();
    constexpr int WORKERS = 16, QUERIES = 50;
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
        workers.emplace_back([&, w] {
            auto window = **app.get_window("main");
            for (int q = 0; q < QUERIES; ++q) {
                (void)window.set_inner_size(Size{double(100 + w), double(q)});
                auto size = window.inner_size();
                if (!size) ++wrong;
                ++answered;
            }
        });
    }
    ASSERT_TRUE(h->pump_until([&] { return answered == WORKERS * QUERIES; }));
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(MainThreadTest, CloseAndDestroyAreQueuedEvenOnTheMainThread) {
    auto window = **h.handle().get_window("main");
    ASSERT_TRUE(window.destroy());
    EXPECT_TRUE(h->window("main"));  // still there until the queue runs
    h->pump();
    EXPECT_FALSE(h->window("main"));
}

TEST_F(MainThreadTest, JobsFromOneThreadRunInOrder) {
    auto app = h.handle();
    std::vector<int> order;
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) (void)app.run_on_main_thread([&order, i] { order.push_back(i); });
    });
    worker.join();
    h->pump();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
}

TEST_F(MainThreadTest, AfterTheLoopIsGonePostingFailsAndWaitingQueriesGetAnError) {
    auto app = h.handle();
    const auto window = **app.get_window("main");  // on the main thread: in place
    Result<bool> late = true;
    std::thread worker;
    // The exit is queued first and the worker's query behind it: the exit ends the loop and
    // the query, dropped, must not wait forever.
    ASSERT_TRUE(app.run_on_main_thread([&] {
        app.exit(0);
        worker = std::thread([&] { late = window.is_visible(); });
        while (app.main_thread().pending_jobs() < 2) std::this_thread::yield();
    }));
    h->pump_until([&] { return h->exit_code().has_value(); });
    worker.join();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, FAILED_TO_RECEIVE);
    auto posted = app.run_on_main_thread([] {});
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().message, "failed to send message to the event loop");
    auto emitted = app.emit_untyped("late-event", nullptr);
    EXPECT_FALSE(emitted);
}

// A loop that does not answer: stalled outright, or stuck on a lock the asking worker holds
// (the shape of a deadlock). The worker gets an error naming its question within the bound,
// each one is logged once, and a query given up never runs, not even when the loop recovers.
TEST_F(MainThreadTest, QueryFromAWorkerGivesUpOnALoopThatDoesNotAnswer) {
    using namespace std::chrono_literals;
    enum class Loop { Stalled, WaitsOnTheAskersLock };
    struct Case {
        const char* name;
        Loop loop;
    };
    const Case cases[] = {{"stalled", Loop::Stalled}, {"waits on the asker's lock", Loop::WaitsOnTheAskersLock}};
    auto app = h.handle();
    const auto window = **app.get_window("main");  // on the main thread: in place
    app.main_thread().set_query_bound(200ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t logged_before = log_lines().size();
        std::mutex askers_lock;
        std::atomic<bool> holds{false};
        std::atomic<int> ran{0};
        Result<Size> size = fail("not asked");
        Result<int> counted = fail("not asked");
        std::chrono::steady_clock::duration took{};
        std::thread worker([&] {
            std::lock_guard lock(askers_lock);
            holds = true;
            const auto start = std::chrono::steady_clock::now();
            size = window.inner_size();
            counted = app.main_thread().query("count of the test", [&] { return ++ran; });
            took = std::chrono::steady_clock::now() - start;
        });
        while (!holds) std::this_thread::yield();
        if (c.loop == Loop::WaitsOnTheAskersLock) {
            std::lock_guard lock(askers_lock);  // returns only once the worker has given up
        }
        worker.join();
        ASSERT_FALSE(size);
        EXPECT_EQ(size.error().message, "the event loop did not answer within 200 ms: inner_size of window `main`");
        ASSERT_FALSE(counted);
        EXPECT_EQ(counted.error().message, "the event loop did not answer within 200 ms: count of the test");
        EXPECT_GE(took, 400ms);
        const auto lines = log_lines();
        ASSERT_EQ(lines.size(), logged_before + 2);
        EXPECT_EQ(lines[logged_before], "ERROR shell: " + size.error().message);
        EXPECT_EQ(lines[logged_before + 1], "ERROR shell: " + counted.error().message);
        h->pump();
        EXPECT_EQ(ran.load(), 0) << "a query given up ran after all";
    }
    // Once the loop answers again, so do queries.
    app.main_thread().set_query_bound(QUERY_BOUND);
    std::atomic<bool> finished{false};
    Result<Size> size = fail("not asked");
    std::thread worker([&] {
        size = window.inner_size();
        finished = true;
    });
    ASSERT_TRUE(h->pump_until([&] { return finished.load(); }));
    worker.join();
    EXPECT_TRUE(size) << size.error().message;
}

// The bound is for the loop to take a query up: one it has begun runs on the asker's stack, so
// the asker waits for its end, however long that takes.
TEST_F(MainThreadTest, QueryTheLoopHasBegunAnswersPastTheBound) {
    using namespace std::chrono_literals;
    auto app = h.handle();
    app.main_thread().set_query_bound(1s);
    std::atomic<bool> finished{false};
    Result<int> answer = fail("not asked");
    std::thread worker([&] {
        answer = app.main_thread().query("a slow answer", [] {
            std::this_thread::sleep_for(2s);  // a long job, not a wait for an event
            return 42;
        });
        finished = true;
    });
    ASSERT_TRUE(h->pump_until([&] { return finished.load(); }));
    worker.join();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, 42);
    EXPECT_TRUE(log_lines().empty());
}

// What a waiting loop sees: jobs queued before it waits, jobs a worker queues while it waits
// (at once, while it still looks, or later, once it sleeps), nothing, or the loop closed.
TEST(MainThreadWait, WakesForJobsAndCloseAndTimesOutOnNothing) {
    using namespace std::chrono_literals;
    enum class Other { Nothing, QueuesBefore, QueuesWhileWaiting, Closes };
    struct Case {
        const char* name;
        Other other;
        std::chrono::milliseconds after;
        std::chrono::milliseconds timeout;
        bool jobs_wait;
    };
    const Case cases[] = {
        {"queued before", Other::QueuesBefore, 0ms, 10'000ms, true},
        {"queued at once", Other::QueuesWhileWaiting, 0ms, 10'000ms, true},
        {"queued once asleep", Other::QueuesWhileWaiting, 30ms, 10'000ms, true},
        {"nothing", Other::Nothing, 0ms, 20ms, false},
        {"closed once asleep", Other::Closes, 30ms, 10'000ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MainThread main;
        if (c.other == Other::QueuesBefore) {
            ASSERT_TRUE(main.post([] {}));
        }
        std::thread other([&] {
            std::this_thread::sleep_for(c.after);
            if (c.other == Other::QueuesWhileWaiting) (void)main.post([] {});
            if (c.other == Other::Closes) main.close();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(main.wait_for_jobs(c.timeout), c.jobs_wait);
        const auto waited = std::chrono::steady_clock::now() - start;
        other.join();
        if (c.timeout > 1s) {
            EXPECT_LT(waited, 5s);  // woken, not timed out
        } else {
            EXPECT_GE(waited, c.timeout);
        }
        // Once the queue is drained, a wait finds nothing again.
        main.run_pending();
        if (!main.closed()) {
            EXPECT_FALSE(main.wait_for_jobs(1ms));
        }
    }
}

}  // namespace
}  // namespace orvia::shell
