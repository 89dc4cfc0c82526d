// The outgoing client against scripted loopback servers: what reaches the wire, the schemes it
// speaks (redirects included), the header checks, the body bound, the time-outs and the heads
// its parser reads from real libcurl transfers.
#include "platform/curl/client.hpp"

#include "platform/curl/tests/loopback_peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace orvia::curl {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::http_answer;
using testing::LoopbackPeer;
using testing::SeenRequest;
using Clock = std::chrono::steady_clock;

// Tests talk to loopback only, whatever proxy the environment names.
const bool g_no_proxy = [] {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        ::unsetenv(name);
    return true;
}();

Answer raw(std::string bytes) { return Answer{std::move(bytes)}; }

Answer ok(std::string_view body = "ok", std::string_view extra = "") { return raw(http_answer(200, "OK", body, extra)); }

Response get(const std::string& url, const Options& options = {}, const Sink& sink = {}) {
    Client client;
    EXPECT_TRUE(client);
    return client.perform({"GET", url}, options, sink);
}

// ---- the request on the wire ----

TEST(Client, RequestsGoOutAsTheyAreSetUp) {
    LoopbackPeer peer([](const SeenRequest&) { return ok(); });
    struct Case {
        const char* what;
        Request request;
        std::string request_line;
        std::string body;
    };
    const Case cases[] = {
        {"GET", {"GET", peer.url("/get?q=1")}, "GET /get?q=1 HTTP/1.1", ""},
        {"HEAD", {"HEAD", peer.url("/head")}, "HEAD /head HTTP/1.1", ""},
        {"POST with a body", {"POST", peer.url("/post"), {{"Content-Type", "application/json"}}, "{\"a\":1}"},
         "POST /post HTTP/1.1", "{\"a\":1}"},
        {"PUT with a body", {"PUT", peer.url("/put"), {}, "data"}, "PUT /put HTTP/1.1", "data"},
        {"POST without a body", {"POST", peer.url("/empty")}, "POST /empty HTTP/1.1", ""},
        {"DELETE", {"DELETE", peer.url("/item")}, "DELETE /item HTTP/1.1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client;
        const Response response = client.perform(c.request);
        ASSERT_EQ(response.failure, Failure::None) << response.error_text();
        const SeenRequest seen = peer.requests().back();
        EXPECT_EQ(seen.request_line(), c.request_line);
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(response.head.code(), 200);
        EXPECT_EQ(response.body, c.request.method == "HEAD" ? "" : "ok");
    }
    EXPECT_EQ(peer.requests()[2].header("Content-Type"), "application/json");
    EXPECT_EQ(peer.requests()[2].header("Content-Length"), "7");
}

TEST(Client, HeadersAreSentInOrderEmptyOnesTooAndLibcurlsOwnCanBeLeftOut) {
    LoopbackPeer peer([](const SeenRequest&) { return ok(); });
    Request request{"POST", peer.url("/form"), {{"X-First", "1"}, {"X-Empty", ""}, {"X-Tab", "a\tb"}, {"X-Last", "2"}}};
    // Past 1 MiB libcurl would announce "Expect: 100-continue" by itself.
    std::string file(2u << 20, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
    request.form.push_back({"file", file, "a.wav", "audio/wav"});
    request.form.push_back({"field", "value", std::nullopt, std::nullopt});
    request.without_headers = {"Expect"};
    Client client;
    const Response response = client.perform(request);
    ASSERT_EQ(response.failure, Failure::None) << response.error_text();
    const SeenRequest seen = peer.requests().at(0);
    EXPECT_LT(seen.head.find("X-First: 1\r\n"), seen.head.find("X-Empty:\r\n"));
    EXPECT_LT(seen.head.find("X-Empty:\r\n"), seen.head.find("X-Tab: a\tb\r\n"));
    EXPECT_LT(seen.head.find("X-Tab: a\tb\r\n"), seen.head.find("X-Last: 2\r\n"));
    EXPECT_FALSE(seen.has_header("Expect"));
    const std::string type = seen.header("Content-Type");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    const std::string boundary = "--" + type.substr(30);
    EXPECT_TRUE(seen.body == boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                                    "Content-Type: audio/wav\r\n\r\n" +
                             file + "\r\n" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n" + boundary + "--\r\n");
}

TEST(Client, AClientUsedAgainStartsFromItsDefaults) {
    LoopbackPeer peer([](const SeenRequest&) { return ok(); });
    Client client;
    Options slow;
    slow.timeouts.total = 5s;
    ASSERT_EQ(client.perform({"PUT", peer.url("/one"), {{"X-Once", "1"}}, "body"}, slow).failure, Failure::None);
    const Response second = client.perform({"GET", peer.url("/two")});
    ASSERT_EQ(second.failure, Failure::None) << second.error_text();
    const SeenRequest seen = peer.requests().at(1);
    EXPECT_EQ(seen.request_line(), "GET /two HTTP/1.1");
    EXPECT_FALSE(seen.has_header("X-Once"));
    EXPECT_EQ(seen.body, "");
}

// ---- schemes ----

TEST(Client, OnlyHttpAndHttpsAreSpokenForTheRequestAndEveryRedirect) {
    LoopbackPeer peer([&](const SeenRequest& request) {
        const std::string target = request.request_line().substr(4, request.request_line().find(' ', 4) - 4);
        if (target.rfind("/to/", 0) == 0)
            return raw(http_answer(302, "Found", "", "Location: " + target.substr(4) + "://127.0.0.1/x\r\n"));
        if (target == "/relative") return raw(http_answer(302, "Found", "", "Location: /final\r\n"));
        return ok("arrived");
    });
    for (const char* scheme : {"file", "ftp", "gopher", "dict", "ldap", "tftp", "smtp", "scp", "telnet", "ws"}) {
        SCOPED_TRACE(scheme);
        const std::size_t before = peer.requests().size();
        const Response response = get(peer.url("/to/") + scheme);
        EXPECT_EQ(response.failure, Failure::Transport);
        EXPECT_EQ(response.code, CURLE_UNSUPPORTED_PROTOCOL) << response.error_text();
        EXPECT_FALSE(response.final_head);
        EXPECT_TRUE(response.answered);
        EXPECT_EQ(response.head.code(), 302);
        EXPECT_EQ(peer.requests().size(), before + 1);  // the refused hop is never requested
    }
    for (const std::string& url : {std::string("file:///etc/hostname"), "ftp://127.0.0.1:" + std::to_string(peer.port()) + "/",
                                  "dict://127.0.0.1:" + std::to_string(peer.port()) + "/"}) {
        SCOPED_TRACE(url);
        const Response response = get(url);
        EXPECT_EQ(response.failure, Failure::Transport);
        EXPECT_EQ(response.code, CURLE_UNSUPPORTED_PROTOCOL) << response.error_text();
        EXPECT_FALSE(response.answered);
    }
    EXPECT_EQ(peer.connections(), peer.requests().size()) << "a refused scheme connected";

    const Response followed = get(peer.url("/relative"));
    ASSERT_EQ(followed.failure, Failure::None) << followed.error_text();
    EXPECT_EQ(followed.body, "arrived");
    EXPECT_EQ(peer.requests().back().request_line(), "GET /final HTTP/1.1");

    // https alone: an http address is refused before it connects.
    Options https_only;
    https_only.https_only = true;
    const std::size_t connections = peer.connections();
    const Response plain = get(peer.url("/relative"), https_only);
    EXPECT_EQ(plain.failure, Failure::Transport);
    EXPECT_EQ(plain.code, CURLE_UNSUPPORTED_PROTOCOL) << plain.error_text();
    EXPECT_EQ(peer.connections(), connections);

    // Not followed: the redirect is the answer, its Location made absolute.
    Options no_follow;
    no_follow.follow_redirects = false;
    const Response redirect = get(peer.url("/relative"), no_follow);
    ASSERT_EQ(redirect.failure, Failure::None) << redirect.error_text();
    EXPECT_TRUE(redirect.final_head);
    EXPECT_EQ(redirect.head.code(), 302);
    EXPECT_EQ(redirect.redirect_url, peer.url("/final"));
}

TEST(Client, RedirectsStopAtTheLimit) {
    LoopbackPeer peer([](const SeenRequest& request) {
        // /hop/<n> redirects n more times, then answers.
        const std::string line = request.request_line();
        const int left = std::stoi(line.substr(9, line.find(' ', 9) - 9));
        if (left == 0) return ok("arrived");
        return raw(http_answer(302, "Found", "", "Location: /hop/" + std::to_string(left - 1) + "\r\n"));
    });
    const Response ten = get(peer.url("/hop/10"));
    ASSERT_EQ(ten.failure, Failure::None) << ten.error_text();
    EXPECT_EQ(ten.body, "arrived");
    const std::size_t before = peer.requests().size();
    const Response eleven = get(peer.url("/hop/11"));
    EXPECT_EQ(eleven.failure, Failure::Transport);
    EXPECT_EQ(eleven.code, CURLE_TOO_MANY_REDIRECTS) << eleven.error_text();
    EXPECT_EQ(peer.requests().size(), before + 1 + MAX_REDIRECTS);
}

// ---- request headers ----

TEST(Client, HeaderChecksFollowTheirRules) {
    using Kind = HeaderFault::Kind;
    struct Case {
        std::string name, value;
        std::optional<Kind> fault;
    };
    const Case cases[] = {
        {"X-Test", "fine", std::nullopt},
        {"X-Test", "tab\tinside", std::nullopt},
        {"X-Test", "", std::nullopt},
        {"!#$%&'*+-.^_`|~09azAZ", "v", std::nullopt},
        {"X-Test", "a\r\nInjected: yes", Kind::InvalidValue},
        {"X-Test", "a\nb", Kind::InvalidValue},
        {"X-Test", "a\rb", Kind::InvalidValue},
        {"X-Test", std::string("a\0b", 3), Kind::InvalidValue},
        {"X-Test", "del\x7F", Kind::InvalidValue},
        {"X\r\nTest", "a", Kind::InvalidName},
        {"X\nTest", "a", Kind::InvalidName},
        {"X Test", "a", Kind::InvalidName},
        {"X:Test", "a", Kind::InvalidName},
        {"", "a", Kind::InvalidName},
        {"caf\xC3\xA9", "a", Kind::InvalidName},
        {"Bad Name", "bad\nvalue", Kind::InvalidName},  // the name is checked first
    };
    for (const auto& c : cases) {
        auto fault = check_header(c.name, c.value);
        EXPECT_EQ(fault ? std::optional<Kind>(fault->kind) : std::nullopt, c.fault) << c.name << ": " << c.value;
        if (fault) {
            EXPECT_EQ(fault->name, c.name);
        }
    }
    const HeaderLimits limits{2, 10};
    EXPECT_EQ(check_headers({{"A", "1"}, {"B", "2"}, {"C", "3"}}, limits), (HeaderFault{Kind::TooMany, "", 2}));
    EXPECT_EQ(check_headers({{"A", "1"}, {"Name", "123456"}}, limits), std::nullopt);  // 10 bytes
    EXPECT_EQ(check_headers({{"A", "1"}, {"Name", "1234567"}}, limits), (HeaderFault{Kind::TooLong, "Name", 10}));
    EXPECT_EQ(check_headers({{"A", "1"}, {"B\n", "1"}}, limits), (HeaderFault{Kind::InvalidName, "B\n", 0}));
    EXPECT_TRUE(is_method("PROPFIND"));
    EXPECT_FALSE(is_method(""));
    EXPECT_FALSE(is_method("GET / HTTP/1.1\r\nX:"));
    EXPECT_FALSE(is_method("GET X"));
}

TEST(Client, RefusedRequestsNeverConnect) {
    LoopbackPeer peer([](const SeenRequest&) { return ok(); });
    using Kind = HeaderFault::Kind;
    struct Case {
        const char* what;
        Request request;
        Options options;
        Failure failure;
        std::optional<Kind> fault;
    };
    Options limited;
    limited.header_limits = {1, 8192};
    Request suppressing{"GET", peer.url("/")};
    suppressing.without_headers = {"Expect\r\nX-Injected: 1"};
    const Case cases[] = {
        {"CR/LF in a value", {"GET", peer.url("/"), {{"X-Test", "a\r\nInjected: yes"}}}, {}, Failure::Header,
         Kind::InvalidValue},
        {"LF in a name", {"GET", peer.url("/"), {{"X\nTest", "a"}}}, {}, Failure::Header, Kind::InvalidName},
        {"a later bad header", {"GET", peer.url("/"), {{"X-Ok", "1"}, {"X-Bad", "\n"}}}, {}, Failure::Header,
         Kind::InvalidValue},
        {"too many", {"GET", peer.url("/"), {{"A", "1"}, {"B", "2"}}}, limited, Failure::Header, Kind::TooMany},
        {"a header left out by a bad name", suppressing, {}, Failure::Header, Kind::InvalidName},
        {"NUL in the URL", {"GET", peer.url("/") + std::string(1, '\0') + "x"}, {}, Failure::InvalidUrl, std::nullopt},
        {"a method with a space", {"GET /x", peer.url("/")}, {}, Failure::InvalidMethod, std::nullopt},
        {"a method with CR/LF", {"GET\r\n", peer.url("/")}, {}, Failure::InvalidMethod, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client;
        const Response response = client.perform(c.request, c.options);
        EXPECT_EQ(response.failure, c.failure);
        EXPECT_EQ(response.header_fault ? std::optional<Kind>(response.header_fault->kind) : std::nullopt, c.fault);
    }
    EXPECT_EQ(peer.connections(), 0u);
}

// ---- the body ----

TEST(Client, CollectedBodiesAreBounded) {
    const std::string thousand(1000, 'b');
    LoopbackPeer peer([&](const SeenRequest& request) {
        if (request.request_line().rfind("GET /unsized", 0) == 0) {
            Answer answer = raw("HTTP/1.0 200 OK\r\n\r\n");
            answer.pieces = {thousand.substr(0, 600), thousand.substr(600)};
            answer.gap = 10ms;
            return answer;
        }
        Answer answer = ok(thousand);
        return answer;
    });
    for (const char* target : {"/sized", "/unsized"}) {
        SCOPED_TRACE(target);
        Options options;
        options.max_body_bytes = 1000;
        const Response exact = get(peer.url(target), options);
        ASSERT_EQ(exact.failure, Failure::None) << exact.error_text();
        EXPECT_EQ(exact.body, thousand);
        EXPECT_EQ(exact.body_bytes, 1000u);

        options.max_body_bytes = 999;
        const Response over = get(peer.url(target), options);
        EXPECT_EQ(over.failure, Failure::BodyTooLarge);
        EXPECT_LE(over.body.size(), 999u);
        EXPECT_TRUE(over.final_head);
    }
}

TEST(Client, StreamedBodiesGoToTheSinkAndAreBoundedToo) {
    constexpr std::size_t SIZE = 8u << 20;
    std::string big(SIZE, '\0');
    for (std::size_t i = 0; i < SIZE; ++i) big[i] = static_cast<char>('a' + i % 26);
    LoopbackPeer peer([&](const SeenRequest&) { return ok(big); });

    std::string streamed;
    std::size_t calls = 0, heads = 0;
    Sink sink;
    sink.on_head = [&](const Head& head) {
        ++heads;
        EXPECT_EQ(head.code(), 200);
        EXPECT_EQ(head.field("Content-Length"), std::to_string(SIZE));
        return true;
    };
    sink.on_body = [&](std::string_view bytes) {
        ++calls;
        streamed.append(bytes);
        return true;
    };
    Options options;
    options.buffer_size = 64 * 1024;
    const Response whole = get(peer.url("/big"), options, sink);
    ASSERT_EQ(whole.failure, Failure::None) << whole.error_text();
    EXPECT_EQ(heads, 1u);
    EXPECT_GT(calls, 1u);
    EXPECT_TRUE(streamed == big);
    EXPECT_TRUE(whole.body.empty());
    EXPECT_EQ(whole.body_bytes, SIZE);

    streamed.clear();
    options.max_body_bytes = SIZE / 2;
    const Response bounded = get(peer.url("/big"), options, sink);
    EXPECT_EQ(bounded.failure, Failure::BodyTooLarge);
    EXPECT_LE(streamed.size(), SIZE / 2);
}

TEST(Client, TheSinkCanStopTheTransfer) {
    LoopbackPeer peer([](const SeenRequest&) { return ok("body"); });
    std::string streamed;
    Sink at_head;
    at_head.on_head = [](const Head&) { return false; };
    at_head.on_body = [&](std::string_view bytes) {
        streamed.append(bytes);
        return true;
    };
    const Response stopped = get(peer.url("/"), {}, at_head);
    EXPECT_EQ(stopped.failure, Failure::Stopped);
    EXPECT_TRUE(stopped.final_head);
    EXPECT_EQ(stopped.head.code(), 200);
    EXPECT_EQ(streamed, "");

    Sink in_body;
    in_body.on_body = [](std::string_view) { return false; };
    EXPECT_EQ(get(peer.url("/"), {}, in_body).failure, Failure::Stopped);
}

// ---- time-outs ----

TEST(Client, ASilentServerEndsAtTheTotalTimeOut) {
    LoopbackPeer silent([](const SeenRequest&) {
        Answer answer;
        answer.hold = true;
        return answer;
    });
    Options options;
    options.timeouts.total = 500ms;
    const auto start = Clock::now();
    const Response response = get(silent.url("/"), options);
    const auto took = Clock::now() - start;
    EXPECT_EQ(response.failure, Failure::Transport);
    EXPECT_EQ(response.code, CURLE_OPERATION_TIMEDOUT) << response.error_text();
    EXPECT_EQ(response.error_text().rfind("Operation timed out after ", 0), 0u) << response.error_text();
    EXPECT_FALSE(response.answered);
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 5s);
}

TEST(Client, AStalledBodyEndsAtTheLowSpeedTimeOut) {
    LoopbackPeer stalls([](const SeenRequest&) {
        Answer answer = raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0");
        answer.hold = true;
        return answer;
    });
    Options options;
    options.timeouts.low_speed = LowSpeed{1, 1s};
    const auto start = Clock::now();
    const Response response = get(stalls.url("/"), options);
    const auto took = Clock::now() - start;
    EXPECT_EQ(response.failure, Failure::Transport);
    EXPECT_EQ(response.code, CURLE_OPERATION_TIMEDOUT) << response.error_text();
    EXPECT_TRUE(response.final_head);
    EXPECT_TRUE(response.answered);
    EXPECT_EQ(response.body, "0");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
}

// A listener whose queue is full takes no more connections: the SYN goes unanswered.
class FullListener {
public:
    FullListener() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listen, 0);
        socklen_t size = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        for (int& filler : m_fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        std::this_thread::sleep_for(200ms);
    }
    ~FullListener() {
        for (int filler : m_fillers) ::close(filler);
        ::close(m_listen);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    int m_listen = -1;
    int m_port = 0;
    int m_fillers[4] = {-1, -1, -1, -1};
};

TEST(Client, AConnectionThatIsNotTakenEndsAtTheConnectTimeOut) {
    const FullListener listener;
    Options options;
    options.timeouts.connect = 500ms;
    const auto start = Clock::now();
    const Response response = get(listener.url(), options);
    const auto took = Clock::now() - start;
    EXPECT_EQ(response.failure, Failure::Transport);
    EXPECT_EQ(response.code, CURLE_OPERATION_TIMEDOUT) << response.error_text();
    EXPECT_NE(response.error_text().find("onnect"), std::string::npos) << response.error_text();
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 5s);
}

TEST(Client, ACancelledTransferEnds) {
    LoopbackPeer silent([](const SeenRequest&) {
        Answer answer;
        answer.hold = true;
        return answer;
    });
    std::atomic<bool> cancelled{false};
    Options options;
    options.cancelled = &cancelled;
    std::thread cancel([&] {
        std::this_thread::sleep_for(200ms);
        cancelled = true;
    });
    const auto start = Clock::now();
    const Response response = get(silent.url("/"), options);
    cancel.join();
    EXPECT_EQ(response.failure, Failure::Cancelled);
    EXPECT_LT(Clock::now() - start, 5s);
}

// ---- heads through libcurl ----

TEST(Client, HeadsOfRealTransfersAreReadByTheParser) {
    struct Case {
        const char* what;
        std::string answer;
        long code;
        std::string reason;
        std::string version;
        Fields fields;
        std::string body;
    };
    const Case cases[] = {
        {"HTTP/1.1", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-A:  spaced  \r\n\r\nok", 201, "Created", "HTTP/1.1",
         {{"Content-Length", "2"}, {"X-A", "spaced"}}, "ok"},
        {"HTTP/1.0 to the end of the connection", "HTTP/1.0 200 OK\r\nX-Old: yes\r\n\r\nto the end", 200, "OK",
         "HTTP/1.0", {{"X-Old", "yes"}}, "to the end"},
        {"100 Continue, then the final head",
         "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: yes\r\n\r\nok",
         200, "OK", "HTTP/1.1", {{"Content-Length", "2"}, {"X-Final", "yes"}}, "ok"},
        {"two interim heads",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         404, "Not Found", "HTTP/1.1", {{"Content-Length", "0"}}, ""},
        {"no reason phrase", "HTTP/1.1 204\r\n\r\n", 204, "", "HTTP/1.1", {}, ""},
        {"an unknown code", "HTTP/1.1 599 Odd\r\nContent-Length: 0\r\n\r\n", 599, "Odd", "HTTP/1.1",
         {{"Content-Length", "0"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackPeer peer([&](const SeenRequest&) { return raw(c.answer); });
        std::vector<Head> heads;
        Sink sink;
        sink.on_head = [&](const Head& head) {
            heads.push_back(head);
            return true;
        };
        const Response response = get(peer.url("/"), {}, sink);
        ASSERT_EQ(response.failure, Failure::None) << response.error_text();
        ASSERT_EQ(heads.size(), 1u) << "the sink sees the final head only";
        for (const Head& head : {heads[0], response.head}) {
            EXPECT_EQ(head.code(), c.code);
            EXPECT_EQ(head.status.reason, c.reason);
            EXPECT_EQ(head.status.version, c.version);
            EXPECT_EQ(head.fields, c.fields);
            EXPECT_TRUE(head.complete);
        }
        EXPECT_EQ(response.body, c.body);
        EXPECT_TRUE(response.final_head);
        EXPECT_TRUE(response.answered);
    }
}

TEST(Client, TrailersAfterAChunkedBodyAreKeptApart) {
    LoopbackPeer peer([](const SeenRequest&) {
        return raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\nConnection: close\r\n\r\n"
                   "2\r\nok\r\n0\r\nX-Sum: 42\r\n\r\n");
    });
    const Response response = get(peer.url("/"));
    ASSERT_EQ(response.failure, Failure::None) << response.error_text();
    EXPECT_EQ(response.body, "ok");
    EXPECT_EQ(response.trailers, (Fields{{"X-Sum", "42"}}));
    EXPECT_FALSE(response.head.field("X-Sum"));
}

TEST(Client, StatusLinesLibcurlRefusesFailTheTransfer) {
    for (const char* line : {"HTTP/1.1 2000 OK", "HTTP/1.1 099 Low", "HTTP 200 OK", "FOO/1.1 200 OK"}) {
        SCOPED_TRACE(line);
        LoopbackPeer peer([&](const SeenRequest&) { return raw(std::string(line) + "\r\nContent-Length: 0\r\n\r\n"); });
        const Response response = get(peer.url("/"));
        EXPECT_EQ(response.failure, Failure::Transport);
        EXPECT_EQ(response.code, CURLE_UNSUPPORTED_PROTOCOL) << response.error_text();
        EXPECT_FALSE(response.final_head);
    }
}

// ---- the share ----

TEST(Client, ConcurrentTransfersShareOneCache) {
    LoopbackPeer peer([](const SeenRequest&) { return ok("shared"); });
    auto share = Share::create();
    ASSERT_TRUE(share);
    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            Options options;
            options.share = share.get();
            for (int n = 0; n < 5; ++n) {
                const Response response = get(peer.url("/"), options);
                if (response.failure == Failure::None && response.body == "shared") ++succeeded;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(succeeded, 40);
}

// ---- logging ----

TEST(Client, NamesUnderInvalidFailAtOnceWithoutAResolver) {
    struct Case {
        const char* url;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"https://updates.orvia.invalid/linux/x86_64/1.0.0", "updates.orvia.invalid"},
        {"https://user:pw@Updates.Example.INVALID.:8443/x", "Updates.Example.INVALID."},
        {"http://invalid/", "invalid"},
        {"https://invalid.example.com/", std::nullopt},
        {"https://example.com/?to=a.invalid", std::nullopt},
        {"https://example.com/a.invalid", std::nullopt},
        {"https://[::1]:8080/", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(reserved_invalid_host(c.url), c.host) << c.url;

    Client client;
    const Response response = client.perform({"GET", "https://updates.orvia.invalid/x"}, {});
    EXPECT_EQ(response.failure, Failure::Transport);
    EXPECT_EQ(response.code, CURLE_COULDNT_RESOLVE_HOST);
    EXPECT_EQ(response.error_text(), "Could not resolve host: updates.orvia.invalid");
}

TEST(Client, UrlsForTheLogLoseCredentialsQueriesAndFragments) {
    EXPECT_EQ(url_for_log("https://user:pass@host.test:8443/path/x?token=secret#part"), "https://host.test:8443/path/x");
    EXPECT_EQ(url_for_log("http://host.test/a@b?x"), "http://host.test/a@b");
    EXPECT_EQ(url_for_log("http://a@b@host.test"), "http://host.test");
    EXPECT_EQ(url_for_log("not a url?x"), "not a url");
}

}  // namespace
}  // namespace orvia::curl
