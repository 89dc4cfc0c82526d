// Start, stop and the serve task's end, against real loopback sockets.

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <future>

#include "plugins/auth-server/pages.hpp"
#include "plugins/auth-server/tests/server_fixture.hpp"

namespace orvia::auth_server::testing {
namespace {

using Lifecycle = ServerFixture;

TEST_F(Lifecycle, StartStopAndStartAgain) {
    auto& auth = make_server();
    const int listeners_before = listening_socket_count();
    auto first = auth.lock_for_write().start();
    ASSERT_TRUE(first.ok());
    const std::uint16_t p = auth.port();
    ASSERT_NE(p, 0);
    EXPECT_EQ(first.value(), "http://127.0.0.1:" + std::to_string(p) + "/auth/callback");
    EXPECT_EQ(base_url(p), "http://127.0.0.1:" + std::to_string(p));
    auto response = get(p, "/auth/callback");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, failure_page());

    auto again = auth.lock_for_write().start();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), first.value());
    EXPECT_EQ(listening_socket_count(), listeners_before + 1);
    EXPECT_EQ(count_log("[AuthServer] Starting the local callback server: 127.0.0.1:" +
                        std::to_string(p)),
              1);
    EXPECT_EQ(count_log("[AuthServer] The local callback server is already running: port=" +
                        std::to_string(p)),
              1);

    auth.lock_for_write().stop();
    EXPECT_EQ(auth.port(), 0);
    EXPECT_TRUE(refused_within(p, 1s));
    EXPECT_TRUE(wait_for_log("[AuthServer] The local callback server has stopped"));
    const auto lines = logs().size();
    auth.lock_for_write().stop();  // not running: nothing happens, nothing is logged
    EXPECT_EQ(logs().size(), lines);
    EXPECT_EQ(count_log("[AuthServer] Stopping the local callback server"), 1);

    auto restarted = auth.lock_for_write().start();
    ASSERT_TRUE(restarted.ok());
    EXPECT_NE(auth.port(), p);
    EXPECT_EQ(restarted.value(), redirect_url(auth.port()));
    EXPECT_TRUE(get(auth.port(), "/auth/profile"));
}

TEST_F(Lifecycle, PortAlreadyTakenLeavesTheStateNotRunning) {
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);

    ServerOptions options;
    options.port = ntohs(address.sin_port);
    auto& auth = make_server(options);
    auto result = auth.lock_for_write().start();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Address already in use (os error 98)");
    EXPECT_EQ(auth.port(), 0);
    for (const auto& line : logs()) EXPECT_EQ(line.text.find("Starting"), std::string::npos);
    ::close(taken);
}

// The stop closes idle connections at once and lets a request in progress finish.
TEST_F(Lifecycle, StopWhileARequestIsInFlight) {
    start_server();
    RawConnection idle(port);
    idle.send("GET /auth/profile HTTP/1.1\r\nHost: " + own_host(port) + "\r\n\r\n");
    ASSERT_TRUE(idle.read_response());

    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    callback_hook = [&entered, released] {
        entered.set_value();
        released.wait();
    };
    RawConnection busy(port);
    busy.send("GET /auth/callback?token=a&state=b&signature=cb26d91301d2343a7502f52fa73a3200 "
              "HTTP/1.1\r\nHost: " + own_host(port) + "\r\n\r\n");
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

    server->lock_for_write().stop();
    EXPECT_TRUE(idle.closed_by_peer(2s));
    EXPECT_TRUE(refused_within(port, 1s));
    EXPECT_EQ(count_log("[AuthServer] The local callback server has stopped"), 0);

    release.set_value();
    auto answer = busy.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, success_page());
    EXPECT_EQ(answer->header("connection"), "close");
    EXPECT_TRUE(busy.closed_by_peer());
    EXPECT_TRUE(wait_for_log("[AuthServer] The local callback server has stopped"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_log("[AuthServer] The local callback server has stopped"), 1);
    EXPECT_EQ(events().size(), 1u);
}

// The owner is going away (the application is ending): by the time the server is destroyed
// its port is closed and its last line written, even with a client connected.
TEST_F(Lifecycle, DestroyingARunningServerEndsItBeforeReturning) {
    const std::uint16_t p = start_server();
    const int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(idle, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(p);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(get(p, "/auth/profile"));

    server.reset();
    EXPECT_EQ(count_log("[AuthServer] The local callback server has stopped"), 1);
    EXPECT_TRUE(refused_within(p, 0ms));
    ::close(idle);

    // Stopped just before: the closing listener is waited for as well.
    start_server();
    server->lock_for_write().stop();
    server.reset();
    EXPECT_EQ(count_log("[AuthServer] The local callback server has stopped"), 2);
}

// When accepting fails for good the task ends, says why, and clears the state, so that the
// next start binds anew instead of returning an address where nothing listens.
TEST_F(Lifecycle, ServerThatEndsOnItsOwnIsNoLongerRunning) {
    start_server();
    const std::uint16_t dead = port;
    const int fd = listening_descriptor(dead);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);  // accept now fails with EINVAL

    EXPECT_TRUE(wait_for_log(
        "[AuthServer] The local callback server stopped unexpectedly: Invalid argument (os error 22)"));
    EXPECT_TRUE(wait_for_log("[AuthServer] The local callback server has stopped"));
    EXPECT_EQ(server->port(), 0);
    auto restarted = server->lock_for_write().start();
    ASSERT_TRUE(restarted.ok());
    EXPECT_NE(server->port(), dead);
    auto response = get(server->port(), "/auth/profile");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
}

// Running out of descriptors pauses accepting; it does not end the server.
TEST_F(Lifecycle, AcceptResumesAfterDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's vptr check opens a pipe to probe memory; without a free descriptor it reports
    // every dynamic-type check as a fault, so this case runs only in the plain builds.
    GTEST_SKIP() << "needs free descriptors for the sanitizer runtime";
#endif
    ServerOptions options;
    options.accept_retry_delay = 20ms;
    start_server(options);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    tight.rlim_cur = static_cast<rlim_t>(lowest_free + 1);  // room for the client's socket only
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    RawConnection waiting(port);  // queued in the backlog while the server cannot accept it
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    waiting.send("GET /auth/profile HTTP/1.1\r\nHost: " + own_host(port) + "\r\n\r\n");
    auto response = waiting.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
    for (const auto& line : logs()) EXPECT_NE(line.level, LogLevel::error) << line.text;
    EXPECT_EQ(server->port(), port);
}

}  // namespace
}  // namespace orvia::auth_server::testing
