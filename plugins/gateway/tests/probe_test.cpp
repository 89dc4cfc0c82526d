// The health probe and the exit request against a scripted loopback server.

#include "plugins/gateway/health.hpp"
#include "plugins/gateway/manager.hpp"
#include "plugins/gateway/tests/rig.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace orvia::gateway::testing {
namespace {

// Answers each connection with `reply` after `delay` (never, when `hang`).
class ScriptedServer {
public:
    // The socket listens and the port is known before the thread starts, so a client can connect
    // as soon as the constructor returns.
    ScriptedServer(std::string reply, std::chrono::milliseconds delay = 0ms, bool hang = false)
        : m_reply(std::move(reply)), m_delay(delay), m_hang(hang) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 16);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        // The address was bound with port 0, which lets the kernel choose; getsockname has put the
        // chosen number into it.
        port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The thread uses m_fd until it ends, so the join has to come before the close. It can take as
    // long as the reply in progress, up to a second for a hanging one.
    ~ScriptedServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    std::uint16_t port = 0;
    std::atomic<int> connections{0};

private:
    // Serves one connection at a time; others wait in the listen queue.
    void serve() {
        while (!m_stop) {
            pollfd entry{m_fd, POLLIN, 0};
            // The 20 ms limit lets an idle loop look at m_stop again; a blocking accept would keep
            // the destructor waiting for ever.
            if (::poll(&entry, 1, 20) <= 0) continue;
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++connections;
            char buffer[4096];
            // The request's content does not matter, but it has to be taken: closing a socket with
            // unread input can reset the connection and lose the reply.
            [[maybe_unused]] auto got = ::read(client, buffer, sizeof buffer);
            if (m_hang) {
                std::this_thread::sleep_for(1s);
            } else {
                std::this_thread::sleep_for(m_delay);
                std::size_t done = 0;
                while (done < m_reply.size()) {
                    // send may take only a part, hence the loop. MSG_NOSIGNAL turns a client that
                    // has already given up into an error, where SIGPIPE would end the test
                    // program.
                    const ssize_t n = ::send(client, m_reply.data() + done, m_reply.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
            }
            ::close(client);
        }
    }
    std::string m_reply;
    std::chrono::milliseconds m_delay;
    bool m_hang;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Content-Length follows from the body. `extra` goes between two headers, so it has to consist of
// whole lines, each ending in CRLF.
std::string reply(int status, const std::string& reason, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

class HealthProbe : public GatewayRig {};

TEST_F(HealthProbe, RepliesAndWhatTheyGive) {
    struct Case {
        std::string what;
        std::string reply;
        bool healthy;
        std::string logged;  // a part of the probe's line
    };
    // 71680 spaces. JSON allows trailing whitespace, so the body stays valid and only its size can
    // make the probe refuse it.
    const std::string big(70 * 1024, ' ');
    // "{}" stands for the server's port, which is known only once the server runs. The redirect
    // has to be reported as a 302 itself and not followed.
    const Case cases[] = {
        {"healthy, nothing reported", reply(200, "OK", R"({"ok":true})"), true,
         "is healthy: port={}, service=None, pid=None, ppid=None"},
        {"healthy with process", reply(200, "OK", R"({"ok":true,"service":"x","process":{"id":9,"ppid":3}})"), true,
         "service=Some(\"x\"), pid=Some(9), ppid=Some(3)"},
        {"ok false", reply(200, "OK", R"({"ok":false})"), false, "reported ok=false: port={}"},
        {"503 with a valid body", reply(503, "Service Unavailable", R"({"ok":true})"), false,
         "non-success status: port={}, status=503 Service Unavailable"},
        {"redirect elsewhere", reply(302, "Found", "", "Location: http://192.0.2.1/orvia-agent/health\r\n"), false,
         "status=302 Found"},
        {"missing id", reply(200, "OK", R"({"ok":true,"process":{"ppid":5}})"), false,
         "Failed to parse agent health response: port={}"},
        {"over the body limit", reply(200, "OK", R"({"ok":true})" + big), false,
         "Failed to read agent health response body: port={}"},
    };
    build(fast_options());
    for (const auto& c : cases) {
        ScriptedServer server(c.reply);
        auto health = run(read_health(server.port));
        EXPECT_EQ(health.has_value(), c.healthy) << c.what;
        std::string expected = c.logged;
        // Only the first "{}" is replaced; a case without one is searched for as it stands.
        if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, std::to_string(server.port));
        EXPECT_NE(log_text().find(expected), std::string::npos) << c.what << ": " << expected;
    }
    EXPECT_EQ(log_text().find(big), std::string::npos) << "an endless body went into the log";
}

// The reply would come after 800 ms and the limit is 300 ms. Ending below 700 ms shows that the
// limit ended the call, and at least 280 ms shows that it did not fail at once.
TEST_F(HealthProbe, BoundedByItsTimeout) {
    build(fast_options());
    ScriptedServer slow(reply(200, "OK", R"({"ok":true})"), 800ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(read_health(slow.port, 300ms)));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 280ms);
    EXPECT_LT(took, 700ms);
    EXPECT_NE(log_text().find("Agent health request failed: port=" + std::to_string(slow.port)), std::string::npos);
    // Accepts the connection but sends nothing for a second, five times the limit used here.
    ScriptedServer nothing("", 0ms, true);
    EXPECT_FALSE(run(read_health(nothing.port, 200ms)));
}

TEST_F(HealthProbe, PortHelpers) {
    build(fast_options());
    const std::uint16_t port = free_base_port();
    EXPECT_TRUE(GatewayManager::is_port_available(port));
    EXPECT_TRUE(GatewayManager::is_port_available(port)) << "the probe leaves no socket behind";
    ScriptedServer held(reply(200, "OK", "{}"));
    EXPECT_FALSE(GatewayManager::is_port_available(held.port));
    // 65535 is the last TCP port, and a search that starts there has to come back empty.
    EXPECT_FALSE(GatewayManager::find_available_port(65535));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(manager->wait_for_port_release(port)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms) << "a free port is taken at the first check";
    // `held` keeps listening throughout, so the wait can end only by giving up with an error.
    auto kept = run(manager->wait_for_port_release(held.port));
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().display(),
              "Agent process did not release port " + std::to_string(held.port) + " after restart request");
}

}  // namespace
}  // namespace orvia::gateway::testing
