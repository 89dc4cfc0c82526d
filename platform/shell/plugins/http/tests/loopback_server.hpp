/*
 * Plays the server side of the client tests with plain sockets and one background thread. The
 * constructor has the socket listening before it returns, so a test can connect at once. The
 * thread then takes connections one after another: it reads a request, records it, asks the
 * handler for the answer and sends it. Tests read the record through seen(), which shares a mutex
 * with the thread, and the destructor stops and joins the thread.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for client tests: each
// connection gets one request and one answer from the handler, then is closed; or, given
// `more`, the answer goes on with `more` again and again until the client goes away.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvia::shell::http::testing {

struct SeenRequest {
    std::string head;  // request line and headers
    std::string body;
};

class LoopbackServer {
public:
    using Handler = std::function<std::string(const SeenRequest&)>;

    // The port is left at zero, which makes the system choose a free one; getsockname then tells
    // which. The thread starts last because it uses the listening socket.
    explicit LoopbackServer(Handler handler, std::string more = {})
        : m_handler(std::move(handler)), m_more(std::move(more)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listen, 16);
        socklen_t size = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // Joined before the socket is closed, so that the thread never polls a closed descriptor. The
    // handler may run until the join, so whatever it captures by reference must outlive the
    // server.
    ~LoopbackServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    int port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    // Returns a copy made under the lock, because the thread may still be adding requests.
    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    void serve() {
        while (!m_stop) {
            pollfd entry{m_listen, POLLIN, 0};
            // The short wait lets the loop notice m_stop within about 50 ms when nobody connects.
            if (::poll(&entry, 1, 50) <= 0) continue;
            int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            SeenRequest request;
            std::string data;
            char chunk[4096];
            size_t head_end = std::string::npos;
            size_t wanted = 0;
            while (true) {
                if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                    request.head = data.substr(0, head_end);
                    auto length = request.head.find("Content-Length: ");
                    if (length == std::string::npos) length = request.head.find("content-length: ");
                    // The 16 is the length of "Content-Length: " with its space. With a head of 60
                    // bytes and a length of 7, reading ends at 60 + 4 + 7 = 71 bytes.
                    wanted = length == std::string::npos ? 0 : std::stoul(request.head.substr(length + 16));
                }
                if (head_end != std::string::npos && data.size() >= head_end + 4 + wanted) break;
                pollfd readable{client, POLLIN, 0};
                // Two seconds of silence end the reading, and what has arrived is still recorded
                // and answered.
                if (::poll(&readable, 1, 2000) <= 0) break;
                ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                data.append(chunk, static_cast<size_t>(got));
            }
            if (head_end != std::string::npos) request.body = data.substr(head_end + 4, wanted);
            {
                std::lock_guard lock(m_mutex);
                // Recorded before the answer goes out, so a client that has its response finds the
                // request in seen().
                m_seen.push_back(request);
            }
            const std::string answer = m_handler(request);
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            // "Endless" ends at 256 MiB, so that a client without a bound fails a test rather
            // than the machine's memory.
            std::size_t sent = 0;
            while (!m_more.empty() && !m_stop && sent < (256u << 20)) {
                pollfd writable{client, POLLOUT, 0};
                if (::poll(&writable, 1, 100) < 0) break;
                if ((writable.revents & (POLLERR | POLLHUP)) != 0) break;
                if ((writable.revents & POLLOUT) == 0) continue;
                // MSG_NOSIGNAL turns a write to a closed connection into an error; the SIGPIPE
                // sent otherwise would end the test program.
                const ssize_t got = ::send(client, m_more.data(), m_more.size(), MSG_NOSIGNAL);
                if (got < 0) break;
                sent += static_cast<std::size_t>(got);
            }
            ::close(client);
        }
    }

    Handler m_handler;
    std::string m_more;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<SeenRequest> m_seen;
    std::thread m_thread;
};

// Each line in extra_headers must bring its own "\r\n", as in "X-Answer: 42\r\n", since the blank
// line follows directly.
inline std::string reply(int status, const std::string& reason, const std::string& body,
                         const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace orvia::shell::http::testing
