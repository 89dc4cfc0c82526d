// A bounded load over loopback: concurrent clients, fresh and kept-alive connections, every
// request answered, and no descriptor left behind once the server has stopped.

#include <atomic>

#include "plugins/auth-server/tests/server_fixture.hpp"

namespace orvia::auth_server::testing {
namespace {

using Load = ServerFixture;

TEST_F(Load, ConcurrentClientsLeaveNothingBehind) {
    write_store(R"({"token": "t", "profile": {"name": "Ana"}})");
    auto& auth = make_server();
    // The first start creates the io_context's reactor (epoll, eventfd, timerfd) for good.
    ASSERT_TRUE(auth.lock_for_write().start().ok());
    auth.lock_for_write().stop();
    ASSERT_TRUE(wait_for_log("[AuthServer] The local callback server has stopped"));
    const int descriptors_before = open_descriptor_count();
    ASSERT_TRUE(auth.lock_for_write().start().ok());
    port = auth.port();

    constexpr int CLIENTS = 6;
    constexpr int REQUESTS = 200;  // per client: half on fresh connections, half kept alive
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            RawConnection kept(port);
            for (int i = 0; i < REQUESTS; ++i) {
                const bool profile = (i + c) % 2 == 0;
                const std::string target =
                    profile ? "/auth/profile"
                            : "/auth/callback?token=a&state=b&signature=cb26d91301d2343a7502f52fa73a3200";
                std::optional<RawResponse> response;
                if (i % 2 == 0) {
                    response = get(port, target);
                } else {
                    kept.send("GET " + target + " HTTP/1.1\r\nHost: " + own_host(port) + "\r\n\r\n");
                    response = kept.read_response();
                }
                if (!response || response->status != 200) ++failed;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(events().size(), static_cast<std::size_t>(CLIENTS * REQUESTS / 2));

    auth.lock_for_write().stop();
    ASSERT_TRUE(wait_for_log("[AuthServer] The local callback server has stopped", 2));
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

}  // namespace
}  // namespace orvia::auth_server::testing
