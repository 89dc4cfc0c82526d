#include "platform/shell/tests/fixture.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace orvia::shell {
namespace {

using testing::Harness;

struct MainThreadTest : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(h.build(Builder{}));
        h->start();
        auto created = h.handle().create_window(WindowConfig{.label = "main", .url = "/main", .title = "Talvoro"});
        ASSERT_TRUE(created);
    }
    Harness h;
};

TEST_F(MainThreadTest, RequestOnTheMainThreadRunsInPlace) {
    auto window = *h.handle().get_window("main");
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
        auto window = *app.get_window("main");  // a query: waits for the main thread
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
            auto window = *app.get_window("main");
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
    auto window = *h.handle().get_window("main");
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
    Result<bool> late = true;
    std::thread worker;
    // The exit is queued first and the worker's query behind it: the exit ends the loop and
    // the query, dropped, must not wait forever.
    ASSERT_TRUE(app.run_on_main_thread([&] {
        app.exit(0);
        worker = std::thread([&] { late = Window(app.core(), "main").is_visible(); });
        while (app.main_thread().pending_jobs() < 2) std::this_thread::yield();
    }));
    h->pump_until([&] { return h->exit_code().has_value(); });
    worker.join();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, FAILED_TO_RECEIVE);
    auto posted = app.run_on_main_thread([] {});
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().message, "failed to send message to the event loop");
    auto emitted = app.emit("late-event", nullptr);
    EXPECT_FALSE(emitted);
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
