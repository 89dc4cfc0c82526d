// The HTTP layer over raw loopback sockets: standard answers, the Host check, limits and
// time-outs.

#include "plugins/auth-server/tests/server_fixture.hpp"

namespace orvia::auth_server::testing {
namespace {

using Protocol = ServerFixture;

// Builds the header block of one HTTP/1.1 request. An empty host leaves the Host line out, and
// extra must consist of whole lines that each end in CRLF, because the last CRLF added here closes
// the block.
std::string request(std::string_view method, std::string_view target, std::string_view host,
                    std::string_view extra = "") {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (!host.empty()) text += "Host: " + std::string(host) + "\r\n";
    return text + std::string(extra) + "\r\n";
}

// All five requests share one connection, so each answer must also be framed correctly and leave
// the connection open for the next.
TEST_F(Protocol, UnknownPathsAndMethodsGetStandardAnswers) {
    start_server();
    RawConnection connection(port);
    connection.send(request("GET", "/auth/other", own_host(port)));
    auto not_found = connection.read_response();
    ASSERT_TRUE(not_found);
    EXPECT_EQ(not_found->status, 404);

    // The zero length says that no body follows, so the next request starts right after these
    // headers.
    connection.send(request("POST", "/auth/callback", own_host(port), "Content-Length: 0\r\n"));
    auto wrong_method = connection.read_response();
    ASSERT_TRUE(wrong_method);
    EXPECT_EQ(wrong_method->status, 405);
    EXPECT_EQ(wrong_method->header("allow"), "GET, HEAD");

    // A method the server does not know is treated like a known but unsupported one, with 405 and
    // not 400.
    connection.send(request("BREW", "/auth/profile", own_host(port)));
    auto unknown_method = connection.read_response();
    ASSERT_TRUE(unknown_method);
    EXPECT_EQ(unknown_method->status, 405);

    // HEAD: the GET answer's headers without its body; the connection stays usable.
    connection.send(request("HEAD", "/auth/profile", own_host(port)));
    // The flag tells the reader not to wait for a body. The length of 4 is that of "null", the
    // body a GET would have had.
    auto head = connection.read_response(/*head=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 401);
    EXPECT_EQ(head->header("content-length"), "4");
    // Body bytes wrongly sent after the HEAD answer would sit in front of this status line and
    // spoil the read.
    connection.send(request("GET", "/auth/profile", own_host(port)));
    auto after = connection.read_response();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "null");
}

// Tries each Host value on both routes, since a refusal has to come before the profile is read out
// and before the callback is handed on.
TEST_F(Protocol, OnlyTheServersOwnHostIsServed) {
    start_server();
    write_store(R"({"token": "secret", "profile": null})");
    const std::string good_callback =
        "/auth/callback?token=a&state=b&signature=cb26d91301d2343a7502f52fa73a3200";
    struct HostCase {
        std::string host_lines;  // whole header lines, empty: no Host at all
        int status;
    };
    const std::string p = std::to_string(port);
    const HostCase cases[] = {
        {"Host: 127.0.0.1:" + p + "\r\n", 200},
        {"Host: localhost:" + p + "\r\n", 200},
        {"Host: LocalHost:" + p + "\r\n", 200},
        {"Host: attacker.example:" + p + "\r\n", 403},
        {"Host: attacker.example\r\n", 403},
        {"Host: 127.0.0.1\r\n", 403},
        {"Host: 127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1) + "\r\n", 403},
        {"Host: 127.0.0.1:" + p + ".evil\r\n", 403},
        {"Host: x127.0.0.1:" + p + "\r\n", 403},
        {"", 403},
        {"Host: 127.0.0.1:" + p + "\r\nHost: attacker.example\r\n", 403},
    };
    // Counts the accepted rows. Each adds one event, from its callback request, so the expected
    // total climbs to 3 and stays there through the refused rows.
    int served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_lines);
        for (const char* target : {"/auth/profile", good_callback.c_str()}) {
            RawConnection connection(port);
            // The Host lines go in as they stand, because request() can write one at most and the
            // table needs two in its last row.
            connection.send(std::string("GET ") + target + " HTTP/1.1\r\n" + c.host_lines +
                            "Connection: close\r\n\r\n");
            auto response = connection.read_response();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, c.status);
            if (c.status == 403) {
                // The stored token must not show up in a refusal.
                EXPECT_EQ(response->body.find("secret"), std::string::npos);
            }
        }
        if (c.status == 200) ++served;
        EXPECT_EQ(events().size(), static_cast<std::size_t>(served));
    }
}

TEST_F(Protocol, MalformedAndOversizedRequestsAreRefused) {
    start_server();
    struct RefusedCase {
        const char* what;
        std::string bytes;
        int status;
    };
    // The rows also fix the order of the checks. "Host: x" would earn 403, but the bad target is
    // met first and gives 400. The POST to a GET route would earn 405, but its declared length
    // gives 413 first, and without any body being sent. The fill of 20000 bytes passes the 16384
    // allowed for headers.
    const RefusedCase cases[] = {
        {"not HTTP", "GARBAGE\r\n\r\n", 400},
        {"bad version", "GET /auth/profile HTTP/9\r\n\r\n", 400},
        {"space in the target", "GET /auth/pro file HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"headers over 16 KiB",
         request("GET", "/auth/profile", own_host(port), "X-Fill: " + std::string(20000, 'a') + "\r\n"),
         431},
        {"body over the limit",
         request("POST", "/auth/profile", own_host(port), "Content-Length: 100000\r\n"), 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection connection(port);
        connection.send(c.bytes);
        auto response = connection.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        // After such an error the server cannot tell where a next request would begin, so it must
        // announce the close and then carry it out.
        EXPECT_EQ(response->header("connection"), "close");
        EXPECT_TRUE(connection.closed_by_peer());
    }
}

// Covers a client that sends nothing and one that stops in the middle of a header line; both must
// be dropped by the read time-out.
TEST_F(Protocol, SlowAndIdleClientsTimeOut) {
    ServerOptions options;
    options.read_timeout = 200ms;
    start_server(options);
    RawConnection idle(port);
    RawConnection slow(port);
    slow.send("GET /auth/profile HTTP/1.1\r\nHost: 127.0.0.1");  // never finished
    // Both time-outs run side by side, so the second wait should find its connection closed
    // already. The bound of 2 s leaves ample room over 200 ms, yet is shorter than a single wait
    // of 3 s that runs out.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle.closed_by_peer(3s));
    EXPECT_TRUE(slow.closed_by_peer(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    // The server itself is unaffected.
    auto response = get(port, "/auth/profile");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
}

// Sends three requests in one write. Their answers must come back in the same order, and the three
// different statuses show which is which; a callback without any query is still answered with 200.
TEST_F(Protocol, KeepAliveAndPipelinedRequests) {
    start_server();
    RawConnection connection(port);
    connection.send(request("GET", "/auth/profile", own_host(port)) +
                    request("GET", "/nowhere", own_host(port)) +
                    request("GET", "/auth/callback", own_host(port)));
    auto first = connection.read_response();
    auto second = connection.read_response();
    auto third = connection.read_response();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->status, 401);
    EXPECT_EQ(second->status, 404);
    EXPECT_EQ(third->status, 200);
    // Here the wait is expected to run out: no close within 100 ms means the connection was kept.
    EXPECT_FALSE(connection.closed_by_peer(100ms));  // still open for more
}

}  // namespace
}  // namespace orvia::auth_server::testing
