#pragma once
// A loopback stand-in for the remote transcription service: it reads each request whole and
// answers with the raw bytes it was given, on a port of the system's choosing.

#include <utility>  // before Asio (g++ 12)

#include <boost/asio.hpp>

#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvia::voice::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// One HTTP request as the stand-in read it.
struct ReceivedRequest {
    std::string head;  // request line and headers
    std::string body;

    std::string header(std::string_view name) const {
        std::string lower_head = head;
        for (auto& ch : lower_head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string key = "\r\n" + std::string(name) + ":";
        for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto at = lower_head.find(key);
        if (at == std::string::npos) return {};
        auto start = at + key.size();
        while (start < head.size() && head[start] == ' ') ++start;
        return head.substr(start, head.find("\r\n", start) - start);
    }
    std::size_t count(std::string_view name) const {
        std::string key = "\r\n" + std::string(name) + ":";
        std::size_t n = 0;
        for (auto at = head.find(key); at != std::string::npos; at = head.find(key, at + 1)) ++n;
        return n;
    }
};

// A loopback service on a port of the system's choosing. It answers every request with
// `answer` (raw bytes); `stall_after_answer` holds the connection open afterwards, and an
// empty answer never answers at all.
class StandIn {
public:
    void set_answer(std::string answer, bool stall_after_answer = false) {
        std::lock_guard guard(m_mutex);
        m_answer = std::move(answer);
        m_stall = stall_after_answer;
    }

    StandIn() : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        m_thread = std::thread([this] { run(); });
    }
    ~StandIn() {
        {
            std::lock_guard guard(m_mutex);
            m_stopping = true;
        }
        // A blocking accept is not woken by closing the acceptor: connect once instead.
        boost::system::error_code ignored;
        tcp::socket wake(m_io);
        wake.connect(m_acceptor.local_endpoint(), ignored);
        m_thread.join();
    }
    std::string url(std::string_view path = "/v1/transcriptions") const {
        return "http://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()) + std::string(path);
    }
    std::vector<ReceivedRequest> requests() {
        std::lock_guard guard(m_mutex);
        return m_requests;
    }
    std::size_t connections() {
        std::lock_guard guard(m_mutex);
        return m_connections;
    }

private:
    void run() {
        for (;;) {
            tcp::socket socket(m_io);
            boost::system::error_code error;
            m_acceptor.accept(socket, error);
            if (error) return;
            {
                std::lock_guard guard(m_mutex);
                if (m_stopping) return;
                ++m_connections;
            }
            serve(socket);
        }
    }
    void serve(tcp::socket& socket) {
        boost::system::error_code error;
        std::string data;
        asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", error);
        if (error) return;
        ReceivedRequest request;
        auto end = data.find("\r\n\r\n") + 4;
        request.head = data.substr(0, end);
        request.body = data.substr(end);
        std::size_t length = std::stoul("0" + request.header("Content-Length"));
        if (request.body.size() < length) {
            std::string rest(length - request.body.size(), '\0');
            asio::read(socket, asio::buffer(rest), error);
            request.body += rest;
        }
        std::string answer;
        bool stall;
        {
            std::lock_guard guard(m_mutex);
            m_requests.push_back(request);
            answer = m_answer;
            stall = m_stall;
        }
        if (!answer.empty()) asio::write(socket, asio::buffer(answer), error);
        if (answer.empty() || stall) {
            // Held until the client gives up and closes.
            char byte;
            while (!error) socket.read_some(asio::buffer(&byte, 1), error);
        }
        socket.shutdown(tcp::socket::shutdown_both, error);
    }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
    std::mutex m_mutex;
    bool m_stopping = false;
    std::string m_answer;
    bool m_stall = false;
    std::vector<ReceivedRequest> m_requests;
    std::size_t m_connections = 0;
};

inline std::string http_answer(int status, std::string_view reason, std::string_view body,
                        std::string_view type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: " +
           std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A 200 answer carrying `text` as the transcription.
inline std::string transcription_answer(std::string_view text) {
    std::string body = R"({"success":true,"data":{"content":")" + std::string(text) + R"("}})";
    return http_answer(200, "OK", body);
}

}  // namespace orvia::voice::testing
