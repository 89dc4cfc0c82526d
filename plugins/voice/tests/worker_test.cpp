// The worker threads: named, joined only once their body has returned, a join bounded where the
// caller asks for a bound, and never a join of a thread by itself.

#include "plugins/voice/worker.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <future>
#include <string>

namespace orvia::voice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WorkerThreads, AJoinWaitsForTheBodyWithinItsBound) {
    WorkerThreads threads;
    auto [release, released] = channel<int>();
    std::promise<std::string> name;
    threads.start(1, "orvia-recording-worker", [&name, released = std::move(released)]() mutable {
        std::array<char, 16> buffer{};
        pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
        name.set_value(buffer.data());
        static_cast<void>(released.recv());
    });
    EXPECT_EQ(name.get_future().get(), "orvia-recording");
    // Still running: the bounded join gives up at its deadline.
    const auto before = Clock::now();
    EXPECT_FALSE(threads.join(1, before + 100ms));
    EXPECT_GE(Clock::now() - before, 100ms);
    ASSERT_TRUE(release.send(0));
    EXPECT_TRUE(threads.join(1, Clock::now() + 10s));
    EXPECT_TRUE(threads.join(1)) << "joined already";
}

TEST(WorkerThreads, AThreadNeverJoinsItself) {
    WorkerThreads threads;
    std::promise<bool> joined;
    threads.start(2, "orvia-speech-worker", [&] { joined.set_value(threads.join(2, Clock::now() + 10s)); });
    auto answer = joined.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(threads.join(2));
}

}  // namespace
}  // namespace orvia::voice
