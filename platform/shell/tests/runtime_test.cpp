#include "platform/shell/channel.hpp"
#include "platform/shell/runtime.hpp"
#include "platform/shell/tests/fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace orvia::shell {
namespace {

TEST(Runtime, SpawnSleepAndBlockingPoolResumeTheTask) {
    testing::ensure_runtime();
    std::promise<std::string> done;
    auto finished = done.get_future();
    spawn([&done]() -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(2));
        auto caller = std::this_thread::get_id();
        auto work = [caller] { return std::this_thread::get_id() != caller ? std::string("other thread") : std::string("same thread"); };
        auto where = co_await spawn_blocking(std::move(work));
        auto nothing = [] {};
        co_await spawn_blocking(std::move(nothing));
        done.set_value(where);
    });
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(finished.get(), "other thread");
}

TEST(Runtime, BlockingPoolNeverExceedsItsLimit) {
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
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // work, not synchronisation
            --running;
            std::lock_guard lock(mutex);
            ++finished;
            all_done.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(all_done.wait_for(lock, std::chrono::seconds(10), [&] { return finished == 12; }));
    EXPECT_LE(peak.load(), 3);
    EXPECT_GE(peak.load(), 2);
}

TEST(Runtime, ChannelDeliversInOrderThenEndsWhenClosed) {
    testing::ensure_runtime();
    auto channel = std::make_shared<Channel<int>>();
    std::promise<std::vector<int>> received;
    auto result = received.get_future();
    spawn([channel, &received]() -> asio::awaitable<void> {
        std::vector<int> items;
        while (auto item = co_await channel->receive()) items.push_back(*item);
        received.set_value(items);
    });
    std::thread sender([channel] {
        for (int i = 0; i < 1000; ++i) channel->send(i);
        channel->close();
    });
    sender.join();
    EXPECT_FALSE(channel->send(5));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto items = result.get();
    ASSERT_EQ(items.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(items[i], i);
}

TEST(Runtime, BlockOnRunsOnTheCallingThread) {
    testing::ensure_runtime();
    auto caller = std::this_thread::get_id();
    auto value = async_runtime().block_on([caller]() -> asio::awaitable<int> {
        co_await sleep_for(std::chrono::milliseconds(1));
        co_return std::this_thread::get_id() == caller ? 42 : -1;
    }());
    EXPECT_EQ(value, 42);
}

using RuntimeDeathTest = ::testing::Test;

TEST_F(RuntimeDeathTest, ThrowingTaskIsFatalWithItsMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            testing::ensure_runtime();
            spawn([]() -> asio::awaitable<void> {
                throw std::runtime_error("disk on fire");
                co_return;
            });
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        "task failed: disk on fire");
}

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
                async_runtime().block_on([]() -> asio::awaitable<void> { co_return; }());
                co_return;
            });
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        "cannot block on the runtime from inside");
}

}  // namespace
}  // namespace orvia::shell
