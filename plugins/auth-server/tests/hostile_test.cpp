// Hostile local clients: requests with bodies, chunk extensions and trailers, floods of idle
// connections, a failing handler. The server (and the process around it) must come through each.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "plugins/auth-server/tests/server_fixture.hpp"

namespace orvia::auth_server::testing {
namespace {

using Hostile = ServerFixture;

// `extra` is either empty or whole header lines, each ending in CRLF; the last CRLF added here is
// the blank line that ends the header. A line passed without its own CRLF would leave the header
// open and the server waiting for more.
std::string head_lines(std::uint16_t port, std::string_view method, std::string_view target,
                       std::string_view extra) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + own_host(port) + "\r\n" +
           std::string(extra) + "\r\n";
}

// The refusal when it arrives before the server's close; a reset may overtake it when the
// client is still sending. Either way the connection must end.
void expect_refused_and_closed(RawConnection& connection, int status) {
    auto response = connection.read_response(false, 10s);
    // Without a response the status goes unchecked, and the close below is the only thing
    // required.
    if (response) {
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->header("connection"), "close");
    }
    EXPECT_TRUE(connection.closed_by_peer(10s));
}

TEST_F(Hostile, RequestsWithABodyOrATransferCodingAreRefusedUnread) {
    start_server();
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        bool exact;  // the whole request is the header: the refusal itself must arrive
    };
    // Built after `start_server()`, since each Host line contains the port. A transfer coding is
    // expected to give 400 and a Content-Length 413, whether or not any body bytes follow.
    const Case cases[] = {
        {"chunked header alone", head_lines(port, "GET", "/auth/profile", "Transfer-Encoding: chunked\r\n"), 400,
         true},
        {"length header alone", head_lines(port, "GET", "/auth/callback", "Content-Length: 5\r\n"), 413, true},
        {"trailer of 70,000 bytes",
         head_lines(port, "GET", "/auth/profile", "Transfer-Encoding: chunked\r\n") + "0\r\nX-Trailer: " +
             std::string(70000, 'a') + "\r\n\r\n",
         400, false},
        {"chunk extension of 1 MiB",
         head_lines(port, "GET", "/auth/profile", "Transfer-Encoding: chunked\r\n") + "1;" +
             std::string(1 << 20, 'e') + "\r\na\r\n0\r\n\r\n",
         400, false},
        {"small body", head_lines(port, "GET", "/auth/profile", "Content-Length: 5\r\n") + "hello", 413, false},
        {"other coding", head_lines(port, "GET", "/auth/profile", "Transfer-Encoding: gzip, chunked\r\n"), 400,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection connection(port);
        connection.send(c.bytes);
        // Closing a socket that still has unread input can make TCP send a reset, which may
        // discard an answer already on its way. When the header is all that was sent there is no
        // such excuse, so the answer itself is demanded.
        if (c.exact) {
            auto response = connection.read_response();
            ASSERT_TRUE(response) << "no answer";
            EXPECT_EQ(response->status, c.status);
            EXPECT_TRUE(connection.closed_by_peer());
        } else {
            expect_refused_and_closed(connection, c.status);
        }
        // A fresh connection after each case shows that the refusal ended one connection and not
        // the server; 401 is the ordinary answer of this route here.
        auto after = get(port, "/auth/profile");
        ASSERT_TRUE(after) << "the server no longer answers";
        EXPECT_EQ(after->status, 401);
    }
    EXPECT_TRUE(events().empty());
}

// Kilobytes of this process's memory: the peak since the last reset when the kernel lets us
// reset it, else the current size.
long memory_kib(const char* field) {
    // A line looks like "VmHWM:    51234 kB": the field must stand at its very start, and `stol`
    // skips the blanks after it and stops at the unit, giving 51234. A field that isn't found
    // gives -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string_view(field).size()));
    return -1;
}

TEST_F(Hostile, HugeChunkExtensionIsNotBuffered) {
    start_server();
    const bool peak = [] {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";  // resets the peak resident size
        // The stream buffers the write, so a refusal by the kernel shows in its state only after
        // the flush; without it the result could be true although nothing was reset.
        clear.flush();
        return static_cast<bool>(clear);
    }();
    // An old peak would hide new growth: if the process had once reached 300 MiB, another 200 MiB
    // might not move VmHWM at all. So when the reset fails, the current size is compared instead.
    const char* field = peak ? "VmHWM:" : "VmRSS:";
    const long before = memory_kib(field);

    RawConnection connection(port);
    // The chunk-size line is left without its CRLF, so everything sent after "1;" still belongs to
    // the extension.
    connection.send(head_lines(port, "GET", "/auth/profile", "Transfer-Encoding: chunked\r\n") + "1;");
    const std::string piece(1 << 20, 'e');
    for (int i = 0; i < 200; ++i) connection.send(piece);  // 200 MiB, unless the server hangs up first
    const long after = memory_kib(field);
    // Both values are in KiB, so the bound is 64 MiB. Client and server share this process, which
    // means the 1 MiB `piece` counts as well, but holding the 200 MiB extension would go far
    // beyond the bound.
    EXPECT_LT(after - before, 64 * 1024) << field << " grew from " << before << " to " << after << " KiB";
    expect_refused_and_closed(connection, 400);
    auto response = get(port, "/auth/profile");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
}

TEST_F(Hostile, HeadOfACallbackSignsNobodyIn) {
    start_server();
    const std::string target = "/auth/callback?token=a&state=b&signature=cb26d91301d2343a7502f52fa73a3200";
    RawConnection connection(port);
    connection.send(head_lines(port, "HEAD", target, ""));
    // An answer to HEAD may announce a body length but carries no body, so the reader has to be
    // told not to wait for one.
    auto head = connection.read_response(/*head=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(events().empty());
    // The same target on the same connection, now with GET, raises the single event. That shows
    // the redirect was good all along and that only the method held it back.
    connection.send(head_lines(port, "GET", target, ""));
    auto get_response = connection.read_response();
    ASSERT_TRUE(get_response);
    EXPECT_EQ(get_response->status, 200);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(Hostile, AnExceptionInARequestEndsThatConnectionOnly) {
    start_server();
    // The line break in the message is deliberate: the expected log line shows it as a backslash
    // and an n, so an exception text cannot split one log entry into two.
    callback_hook = [] { throw std::runtime_error("handler broke\nat once"); };
    const std::string target = "/auth/callback?token=a&state=b&signature=cb26d91301d2343a7502f52fa73a3200";
    auto failed = get(port, target);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    const std::string line = "[AuthServer] A connection to the local callback server failed: handler broke\\nat once";
    EXPECT_TRUE(wait_for_log(line));
    EXPECT_EQ(count_log(line), 1);
    // Cleared so that the next request, on the same server, gets through the callback and is
    // answered with 200.
    callback_hook = nullptr;
    auto next = get(port, target);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

// Holds `count` connections to the port from a child process, so that they use the child's
// descriptors, until destroyed.
class ConnectionFlood {
public:
    // The child reports how many connects succeeded as one int through the pipe, and the
    // constructor returns once that number arrives or 60 seconds pass. `m_held` is -1 if the fork,
    // the wait or the read fails, so callers must check `held()`.
    ConnectionFlood(std::uint16_t port, int count) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only system calls from here: the parent has other threads.
            ::close(ready[0]);
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            // The child inherits the parent's lowered soft limit, which may leave room for fewer
            // sockets than `count`; raising it as far as the hard limit needs no privilege.
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            int held = 0;
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0) break;
                // A blocking connect succeeds once the kernel has completed the handshake, before
                // the server accepts. The count therefore means connections made, including those
                // the server closes later.
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) ++held;
            }
            [[maybe_unused]] auto written = ::write(ready[1], &held, sizeof held);
            // Keeps the sockets open until the parent kills the child, and keeps the child from
            // running on into the test code it was forked from.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        // The parent has closed its write end, so if the child dies early the poll wakes on the
        // hang-up and the read returns 0 bytes, which leaves -1 instead of a wait of a full
        // minute.
        pollfd entry{ready[0], POLLIN, 0};
        if (m_pid > 0 && ::poll(&entry, 1, 60'000) == 1 &&
            ::read(ready[0], &m_held, sizeof m_held) != static_cast<ssize_t>(sizeof m_held))
            m_held = -1;
        ::close(ready[0]);
    }
    // The guard matters because `kill` with -1 would signal every process this one may signal.
    // Killing the child makes the kernel close its sockets, and `waitpid` reaps it.
    ~ConnectionFlood() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    int held() const { return m_held; }

private:
    pid_t m_pid = -1;
    int m_held = -1;
};

TEST_F(Hostile, FloodOfIdleConnectionsDoesNotLockOutARealRequest) {
    ServerOptions options;
    options.max_connections = 32;
    options.accept_retry_delay = 50ms;
    start_server(options);

    // The client of the real request takes its descriptor before the flood, and the process
    // gets few spare ones: without a limit the flood takes them all.
    const int good = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(good, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // Room for 150 more descriptors: the 32 connections allowed fit easily, 600 would not.
    tight.rlim_cur = static_cast<rlim_t>(open_descriptor_count() + 150);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The destructor also runs when an ASSERT leaves the test early. `flood` is declared later and
    // so is destroyed first, ending the child before the limit is restored.
    struct Restore {
        rlimit limit;
        int fd;
        ~Restore() {
            ::setrlimit(RLIMIT_NOFILE, &limit);
            ::close(fd);
        }
    } restore{saved, good};

    ConnectionFlood flood(port, 600);
    // The whole flood must be in place before the real client connects, or the test would prove
    // nothing.
    ASSERT_EQ(flood.held(), 600);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(good, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request = head_lines(port, "GET", "/auth/profile", "Connection: close\r\n");
    ASSERT_EQ(::send(good, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The socket is blocking, so without this bounded wait a missing answer would hang the test in
    // `recv`.
    pollfd entry{good, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10'000), 1) << "the real request got no answer";
    char answer[64] = {};
    // "HTTP/1.1 401" is 12 characters, so more than 12 bytes guarantees a full comparison; one
    // byte of the buffer stays zero as the terminator.
    ASSERT_GT(::recv(good, answer, sizeof answer - 1, 0), 12);
    EXPECT_EQ(std::string_view(answer).substr(0, 12), "HTTP/1.1 401");

    // One line is expected for the whole flood, although room has to be made again and again.
    EXPECT_EQ(count_log("[AuthServer] The local callback server holds its limit of 32 connections; idle ones are "
                        "closed to make room"),
              1);
}

}  // namespace
}  // namespace orvia::auth_server::testing
