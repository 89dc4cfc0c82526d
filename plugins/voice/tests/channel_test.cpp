// The channels between the session commands and the workers: what a worker and a command can
// tell apart (a value, nothing yet, nobody left to send), across threads.

#include "plugins/voice/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orvia::voice {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ClosedOnlyOnceTheLastSenderIsGone) {
    auto [sender, receiver] = channel<int>();
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Timeout);
    std::optional<Sender<int>> copy(sender);
    { auto gone = std::move(sender); }
    EXPECT_EQ(receiver.recv_for(10ms).status, RecvStatus::Timeout) << "one copy is still there";
    ASSERT_TRUE(copy->send(7));
    copy.reset();
    // What was sent before the close is still received, then the close.
    auto first = receiver.recv_for(10ms);
    EXPECT_EQ(first.status, RecvStatus::Value);
    EXPECT_EQ(first.value, 7);
    EXPECT_EQ(receiver.recv_for(10ms).status, RecvStatus::Closed);
    EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = channel<std::string>();
    EXPECT_TRUE(sender.send("taken"));
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send("nobody reads this"));
}

TEST(Channel, ManySendersOneReceiverInOrderPerSender) {
    auto [sender, receiver] = channel<std::pair<int, int>>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, copy = sender] {
            for (int i = 0; i < 1000; ++i) copy.send({t, i});
        });
    }
    { auto gone = std::move(sender); }
    std::vector<int> next(4, 0);
    std::size_t received = 0;
    while (auto value = receiver.recv()) {
        EXPECT_EQ(value->second, next[value->first]++);
        ++received;
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(received, 4000u);
}

TEST(Channel, AWaitEndsWhenTheValueComes) {
    auto [sender, receiver] = channel<int>();
    std::thread late([s = std::move(sender)] {
        std::this_thread::sleep_for(50ms);
        s.send(1);
    });
    auto got = receiver.recv_for(10s);
    EXPECT_EQ(got.status, RecvStatus::Value);
    late.join();
}

}  // namespace
}  // namespace orvia::voice
