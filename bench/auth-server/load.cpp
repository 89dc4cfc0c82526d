// Load run of the sign-in callback server over loopback.
//
//   build/default/bench/auth-server/orvia_auth_server_load [requests] [clients] [server threads]
//
// Runs the request count twice, once on a fresh connection per request and once on one kept-
// alive connection per client, and prints requests per second. Fails (exit 1) when a request
// is not answered with 200 or when descriptors are left open after the server stops.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/auth-server/server.hpp"

namespace {

using namespace orvia::auth_server;

// Measures throughput by letting client threads pull request numbers from a shared counter, each
// thread sending blocking requests on its own socket. main keeps one io_context running on several
// threads for the whole program and starts and stops the same server on it for a warm-up and two
// measured rounds. The server's log callback turns each stop into a count under a mutex, and main
// waits for that count before it looks at the descriptors. A count taken earlier could include
// connections that are still closing.
int open_descriptor_count() {
    int count = 0;
    // The iterator's own descriptor on this folder is listed too; since that holds for each call,
    // it cancels out in a difference of two counts.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Blocking HTTP/1.1 client that owns one socket and the bytes received on it but not yet consumed.
// It has no locking, so each thread in run makes its own.
class Client {
public:
    explicit Client(std::uint16_t port) : m_port(port) {}
    ~Client() { disconnect(); }

    // Closes the old socket and drops its leftover bytes first, so the tail of a broken answer is
    // never parsed as the start of the next one. After a failed connect the descriptor stays in
    // m_fd until the next disconnect or the destructor.
    bool connect() {
        disconnect();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return m_fd >= 0 &&
               ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    void disconnect() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        m_pending.clear();
    }

    // One request; true when it was answered with 200 and a complete body.
    bool request(const std::string& text) {
        // MSG_NOSIGNAL turns a connection closed by the server into a failed request; without it
        // SIGPIPE would end the whole run. A partial send counts as a failure too.
        if (::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            return false;
        std::size_t head_end;
        // The search covers the whole buffer after each read, so a blank line split over two reads
        // is still found.
        while ((head_end = m_pending.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return false;
        const bool ok = m_pending.compare(0, 12, "HTTP/1.1 200") == 0;
        const auto length_at = m_pending.find("Content-Length: ");
        // A match past head_end lies in the body, not in the headers.
        if (length_at == std::string::npos || length_at > head_end) return false;
        // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the
        // digits.
        const std::size_t length = std::stoul(m_pending.substr(length_at + 16));
        // With head_end 100 and a length of 20 the answer is complete at 124 bytes: head, four
        // bytes of blank line, body.
        while (m_pending.size() < head_end + 4 + length)
            if (!fill()) return false;
        // Removes just this answer; on a kept-alive connection the next one is parsed from the
        // front of the buffer.
        m_pending.erase(0, head_end + 4 + length);
        return ok;
    }

private:
    bool fill() {
        char buffer[16384];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        // Zero means the server closed the connection, a negative value an error; either way the
        // awaited answer cannot be completed.
        if (n <= 0) return false;
        m_pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    std::uint16_t m_port;
    int m_fd = -1;
    std::string m_pending;
};

struct RunResult {
    int failed = 0;
    double seconds = 0;
};

RunResult run(std::uint16_t port, int requests, int clients, bool keep_alive) {
    std::atomic<int> failed{0};
    std::atomic<int> next{0};
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string callback =
        "GET /auth/callback?token=a&state=b&signature=cb26d91301d2343a7502f52fa73a3200 HTTP/1.1\r\n"
        "Host: " + host + "\r\n" + (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
    const std::string profile = "GET /auth/profile HTTP/1.1\r\nHost: " + host + "\r\n" +
                                (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            Client client(port);
            bool connected = false;
            // fetch_add returns the old value, so each number goes to one thread: with 3 requests
            // and 2 clients, 0, 1 and 2 are sent, and the 3 and 4 drawn next end the two loops.
            for (int i; (i = next.fetch_add(1)) < requests;) {
                if (!keep_alive || !connected) connected = client.connect();
                // Odd numbers ask for the callback, even ones for the profile, so both routes
                // share the load almost equally.
                if (!connected || !client.request(i % 2 ? callback : profile)) {
                    ++failed;
                    // The stream may have stopped in the middle of an answer, so even a kept-alive
                    // client must reconnect before its next request.
                    connected = false;
                }
            }
        });
    }
    // The threads use this function's locals by reference, so they must end before it returns.
    for (auto& thread : threads) thread.join();
    return {failed.load(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()};
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
    const int server_threads = argc > 3 ? std::atoi(argv[3]) : 4;

    const auto folder = std::filesystem::temp_directory_path() /
                        ("orvia-auth-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "auth.json") << R"({"token": "t", "profile": {"name": "Ana"}})";

    std::mutex mutex;
    std::condition_variable changed;
    // Total of stops since the program began, never reset; guarded by mutex.
    int stopped = 0;
    std::atomic<long> events{0};
    RouteContext context;
    context.auth_store_file = folder / "auth.json";
    context.on_callback = [&](const AuthCallbackPayload&) { ++events; };
    context.log = [&](LogLevel, std::string_view, std::string_view line) {
        // Stops are recognised by this exact text; if the server's wording changes, wait_stopped
        // runs into its time limit.
        if (line == "[AuthServer] The local callback server has stopped") {
            std::lock_guard lock(mutex);
            ++stopped;
            changed.notify_all();
        }
    };

    boost::asio::io_context io;
    // Keeps io.run() from returning while the server has no work, as before the first start and
    // between rounds.
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < server_threads; ++i) threads.emplace_back([&] { io.run(); });
    AuthServer server(io.get_executor(), context);
    // Waits for the running total, so a stop logged before the call still counts; false after ten
    // seconds.
    auto wait_stopped = [&](int times) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return stopped >= times; });
    };

    // A first start creates the reactor's own descriptors; count after it.
    if (!server.lock_for_write().start().ok()) return 1;
    server.lock_for_write().stop();
    wait_stopped(1);
    const int descriptors_before = open_descriptor_count();

    bool ok = true;
    int round = 1;
    for (bool keep_alive : {false, true}) {
        auto url = server.lock_for_write().start();
        if (!url.ok()) {
            std::fprintf(stderr, "start failed: %s\n", url.error().message.c_str());
            return 1;
        }
        const RunResult result = run(server.port(), requests, clients, keep_alive);
        server.lock_for_write().stop();
        // The warm-up was stop 1, so the rounds wait for totals of 2 and 3.
        const bool drained = wait_stopped(++round);
        const int leaked = open_descriptor_count() - descriptors_before;
        std::printf("%-28s %6d requests, %2d clients, %d server threads: %8.0f requests/s, "
                    "%d failed, %d descriptors left%s\n",
                    keep_alive ? "kept-alive connections:" : "one connection per request:",
                    requests, clients, server_threads, requests / result.seconds, result.failed,
                    leaked, drained ? "" : " (server did not drain)");
        ok = ok && result.failed == 0 && leaked == 0 && drained;
    }
    std::printf("callback events: %ld\n", events.load());
    // Must come before the joins: while the guard holds, run() does not return.
    work.reset();
    for (auto& thread : threads) thread.join();
    std::filesystem::remove_all(folder);
    return ok ? 0 : 1;
}
