/*
 * Checks the scope rules directly and perform() against real servers on the loopback address. Each
 * transfer test starts a LoopbackServer whose handler scripts the answer, calls perform() with the
 * granted scope, then compares the result or the exact error text. Where it matters what went over
 * the wire, the test also reads the server's record of requests, and an empty record shows that a
 * refusal came before anything was sent.
 */
#include "platform/shell/plugins/http/client.hpp"

#include <gtest/gtest.h>

#include "platform/shell/plugins/http/tests/loopback_server.hpp"

namespace orvia::shell::http {
namespace {

using testing::LoopbackServer;
using testing::reply;

// Shared by the tests that let a request run its course; being const, it stays false for all of
// them.
const std::atomic<bool> NOT_CANCELLED{false};

TEST(HttpScope, GrantedScopeAdmitsLoopbackAndHttpsOnly) {
    const UrlScope scope = granted_fetch_scope();
    struct Case {
        const char* url;
        bool admitted;
    };
    const Case cases[] = {
        {"http://localhost:8080/api", true},
        {"http://127.0.0.1:1/", true},
        {"http://LOCALHOST:9/x", true},
        {"http://localhost/", true},  // the default port is a port too
        {"https://any.test/path?q=1", true},
        {"http://any.test/", false},
        {"http://localhost:80@other.test/", false},  // userinfo, not the host
        {"http://127.0.0.2:80/", false},
        {"http://localhost.other.test/", false},
        {"ftp://localhost:21/", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    for (const Case& c : cases) EXPECT_EQ(scope.admits(c.url), c.admitted) << c.url;
    // The address matches both lists, so this pins that deny wins over allow. The deny pattern has
    // no path and still covers /x.
    EXPECT_FALSE((UrlScope{{"https://**"}, {"https://blocked.test"}}).admits("https://blocked.test/x"));
}

TEST(HttpClient, SendsTheRequestAndReadsTheResponse) {
    LoopbackServer server([](const testing::SeenRequest&) {
        return reply(201, "Created", "{\"ok\":true}", "X-Answer: 42\r\n");
    });
    // The braces fill FetchRequest in the order its fields are declared: method, url, headers,
    // body. Reordering that struct would change what these tests send.
    FetchRequest request{"POST", server.url("/items?x=1"), {{"Content-Type", "application/json"}}, "{\"a\":1}"};
    auto response = perform(request, granted_fetch_scope(), NOT_CANCELLED);
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->status_text, "Created");
    EXPECT_EQ(response->body, "{\"ok\":true}");
    EXPECT_EQ(response->url, server.url("/items?x=1"));
    EXPECT_NE(std::find(response->headers.begin(), response->headers.end(), std::pair<std::string, std::string>{"X-Answer", "42"}),
              response->headers.end());
    ASSERT_EQ(server.seen().size(), 1u);
    // rfind with position 0 can match only at the start, so a result of 0 means that the head
    // begins with this text.
    EXPECT_EQ(server.seen()[0].head.rfind("POST /items?x=1 HTTP/1.1", 0), 0u);
    EXPECT_NE(server.seen()[0].head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(server.seen()[0].body, "{\"a\":1}");
}

TEST(HttpClient, AddressOutsideTheScopeIsRefusedBeforeAnyTraffic) {
    auto response = perform({"GET", "http://192.0.2.1:9/"}, granted_fetch_scope(), NOT_CANCELLED);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().message, "url not allowed on the configured scope: http://192.0.2.1:9/");
}

// Two servers on different ports stand for two origins. The POST to /start is sent on to the
// target, which must see a GET without the Authorization header; /outside points out of the scope
// and must fail with the address of the hop, not the one first asked for.
TEST(HttpClient, EveryRedirectHopIsCheckedAgainstTheScope) {
    LoopbackServer target([](const testing::SeenRequest&) { return reply(200, "OK", "arrived"); });
    // The target starts first because the origin's handler needs its address for the Location
    // header.
    const std::string next = target.url("/next");
    LoopbackServer origin([&](const testing::SeenRequest& request) {
        if (request.head.find("GET /outside") == 0)
            return reply(302, "Found", "", "Location: http://192.0.2.1/\r\n");
        return reply(303, "See Other", "", "Location: " + next + "\r\n");
    });
    auto followed = perform({"POST", origin.url("/start"), {{"Authorization", "secret"}}, "body"},
                            granted_fetch_scope(), NOT_CANCELLED);
    ASSERT_TRUE(followed.ok()) << followed.error().message;
    EXPECT_EQ(followed->body, "arrived");
    EXPECT_EQ(followed->url, next);
    ASSERT_EQ(target.seen().size(), 1u);
    EXPECT_EQ(target.seen()[0].head.rfind("GET /next", 0), 0u);  // 303 turns the POST into a GET
    EXPECT_EQ(target.seen()[0].head.find("Authorization"), std::string::npos) << "credentials crossed to another port";

    auto refused = perform({"GET", origin.url("/outside")}, granted_fetch_scope(), NOT_CANCELLED);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "url not allowed on the configured scope: http://192.0.2.1/");
}

TEST(HttpClient, RedirectLoopEndsAtTheLimit) {
    // Declared before the server and captured by reference: the port is known only once the server
    // runs, so the address is filled in afterwards, before the first request reads it.
    std::string self;
    LoopbackServer loop([&](const testing::SeenRequest&) { return reply(302, "Found", "", "Location: " + self + "\r\n"); });
    self = loop.url("/again");
    FetchRequest request{"GET", self};
    request.max_redirections = 3;
    auto response = perform(request, granted_fetch_scope(), NOT_CANCELLED);
    ASSERT_FALSE(response.ok());
    // With a limit of 3, the first request and three redirects are sent, four in all. The fourth
    // answer redirects again, and that one is the "4" in the message.
    EXPECT_EQ(response.error().message, "too many redirects (4)");
    EXPECT_EQ(loop.seen().size(), 4u);
}

TEST(HttpClient, HeadersWithLineBreaksAreRefused) {
    LoopbackServer server([](const testing::SeenRequest&) { return reply(200, "OK", ""); });
    // A line break in the value, a line break in the name, and an empty name, which gets the same
    // message.
    for (Headers headers : {Headers{{"X-A", "v\r\nInjected: 1"}}, Headers{{"X-\nA", "v"}}, Headers{{"", "v"}}}) {
        auto response = perform({"GET", server.url("/"), headers}, granted_fetch_scope(), NOT_CANCELLED);
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().message, "invalid header: names and values may not hold line breaks or NUL bytes");
    }
    EXPECT_TRUE(server.seen().empty());
}

// The outgoing client's rules: a name must be a token, a value may hold no control character
// but the tab; an empty value is sent empty, never dropped.
TEST(HttpClient, HeadersFollowTheOutgoingClientsRules) {
    LoopbackServer server([](const testing::SeenRequest&) { return reply(200, "OK", ""); });
    for (Headers headers : {Headers{{"X Test", "v"}}, Headers{{"X:Test", "v"}}, Headers{{"X-A", "del\x7F"}},
                            Headers{{"X-A", "bell\a"}}}) {
        auto response = perform({"GET", server.url("/"), headers}, granted_fetch_scope(), NOT_CANCELLED);
        ASSERT_FALSE(response.ok()) << headers[0].first;
        EXPECT_EQ(response.error().message, "invalid header: names and values may not hold line breaks or NUL bytes");
    }
    EXPECT_TRUE(server.seen().empty());
    // A space, an empty method and a carriage return: each would spoil the request line, where the
    // method is the first word.
    for (const char* method : {"GET /x", "", "PO\rST"}) {
        auto response = perform({method, server.url("/")}, granted_fetch_scope(), NOT_CANCELLED);
        ASSERT_FALSE(response.ok()) << method;
        EXPECT_EQ(response.error().message, "invalid HTTP method");
    }
    auto sent = perform({"GET", server.url("/"), {{"X-Empty", ""}, {"X-Tab", "a\tb"}}}, granted_fetch_scope(), NOT_CANCELLED);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    ASSERT_EQ(server.seen().size(), 1u);
    // Searching from the line break before the name to the one after the colon proves that the
    // header is there and its value empty.
    EXPECT_NE(server.seen()[0].head.find("\r\nX-Empty:\r\n"), std::string::npos) << server.seen()[0].head;
    EXPECT_NE(server.seen()[0].head.find("\r\nX-Tab: a\tb"), std::string::npos) << server.seen()[0].head;
}

// An answer is read whole into memory: one past the bound, with its length announced or sent
// without end, stops with a clear error instead of taking the application's memory.
TEST(HttpClient, ResponseBodiesAreBounded) {
    LoopbackServer sized([](const testing::SeenRequest& request) {
        // One byte separates the two answers: 1000 bytes fit a bound of 1000, and 1001 do not, so
        // the bound itself is still allowed.
        const bool over = request.head.rfind("GET /over", 0) == 0;
        return reply(200, "OK", std::string(over ? 1001 : 1000, 'x'));
    });
    FetchRequest at_bound{"GET", sized.url("/at")};
    at_bound.max_body_bytes = 1000;
    auto whole = perform(at_bound, granted_fetch_scope(), NOT_CANCELLED);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_EQ(whole->body.size(), 1000u);
    FetchRequest over = at_bound;
    over.url = sized.url("/over");
    auto refused = perform(over, granted_fetch_scope(), NOT_CANCELLED);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "response body too large: more than 1000 bytes");

    // No length and no end: the product's bound ends it.
    LoopbackServer endless([](const testing::SeenRequest&) { return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"); },
                           std::string(64 * 1024, 'y'));
    const auto start = std::chrono::steady_clock::now();
    // Uses the default bound of 64 MiB, reached after 1024 of the server's 64 KiB pieces. The
    // server gives up only at 256 MiB, so the client's bound is met first.
    auto stopped = perform({"GET", endless.url("/stream")}, granted_fetch_scope(), NOT_CANCELLED);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, body_too_large_text(MAX_RESPONSE_BODY_BYTES));
    EXPECT_EQ(MAX_RESPONSE_BODY_BYTES, 64u << 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(HttpClient, CancelledRequestEnds) {
    // Raised before the call, so the test does not depend on timing. The server would answer with
    // 200, which leaves the flag as the reason for the failure.
    const std::atomic<bool> cancelled{true};
    LoopbackServer server([](const testing::SeenRequest&) { return reply(200, "OK", "x"); });
    auto response = perform({"GET", server.url("/")}, granted_fetch_scope(), cancelled);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().message, "the request was cancelled");
}

}  // namespace
}  // namespace orvia::shell::http
