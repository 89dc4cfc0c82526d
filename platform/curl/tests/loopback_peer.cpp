/*
 * Serves scripted answers over blocking sockets: one thread accepts, and each connection it takes
 * on gets a session thread that reads a request, records it, asks the script for an answer and
 * writes that out. One mutex guards the recorded requests, the connection count, the open sockets
 * and the session threads. The script is called outside that mutex, so it can run on several
 * threads at once. Tear-down first ends the accept thread, so that no new session can appear, and
 * then shuts the sockets to release the sessions it joins.
 */
#include <utility>  // before Asio (g++ 12)

#include "platform/curl/tests/loopback_peer.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace orvia::curl::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// std::tolower is undefined for negative values, so each char passes through unsigned char first.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The value of the first "name:" line after the request line, or nothing.
std::optional<std::string> find_header(const std::string& head, std::string_view name) {
    // The colon is part of the match, so looking for "Host" does not find "Hostname: x".
    const std::string wanted = lower(name) + ":";
    // Starting at the first line end skips the request line. The head is stored without its final
    // blank line, so the last header has no "\r\n" after it and end becomes npos, which also stops
    // the loop.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (lower(line.substr(0, wanted.size())) == wanted) {
            std::string value = line.substr(wanted.size());
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
        at = end;
    }
    return std::nullopt;
}

}  // namespace

std::string SeenRequest::request_line() const { return head.substr(0, head.find("\r\n")); }

// A missing header and an empty one both give ""; has_header tells them apart.
std::string SeenRequest::header(std::string_view name) const { return find_header(head, name).value_or(""); }

bool SeenRequest::has_header(std::string_view name) const { return find_header(head, name).has_value(); }

std::string http_answer(int status, std::string_view reason, std::string_view body, std::string_view extra) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + std::string(extra) +
           "\r\n" + std::string(body);
}

struct LoopbackPeer::Impl {
    Script script;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accepting;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<SeenRequest> seen;
    std::size_t accepted = 0;
    // Holding the sockets here keeps them open after serve returns, so the destructor can still
    // shut every one of them down.
    std::list<std::shared_ptr<tcp::socket>> open;
    std::list<std::thread> sessions;

    void serve(const std::shared_ptr<tcp::socket>& socket) {
        boost::system::error_code error;
        std::string data;
        // This may read past the blank line; what follows it in data is the start of the body.
        asio::read_until(*socket, asio::dynamic_buffer(data), "\r\n\r\n", error);
        if (error) return;
        SeenRequest request;
        const std::size_t end = data.find("\r\n\r\n");
        request.head = data.substr(0, end);
        request.body = data.substr(end + 4);
        // The leading "0" lets a missing header parse as 0, and "12" becomes "012", which
        // std::stoul still reads as decimal 12.
        const std::size_t length = std::stoul("0" + request.header("Content-Length"));
        if (request.body.size() < length) {
            // Only the remainder is read: with a length of 10 and 4 bytes already here, it waits
            // for 6 more.
            std::string rest(length - request.body.size(), '\0');
            asio::read(*socket, asio::buffer(rest), error);
            request.body += rest;
        }
        {
            std::lock_guard lock(mutex);
            // Recorded before the script runs, so a client that has its answer will find its
            // request in requests().
            seen.push_back(request);
        }
        const Answer answer = script(request);
        if (!answer.bytes.empty()) asio::write(*socket, asio::buffer(answer.bytes), error);
        for (const auto& piece : answer.pieces) {
            if (error || stopping) return;
            if (answer.gap.count() > 0) std::this_thread::sleep_for(answer.gap);
            asio::write(*socket, asio::buffer(piece), error);
        }
        // Closing just the sending side gives the client its end of data while this side can still
        // read.
        if (!answer.hold) socket->shutdown(tcp::socket::shutdown_send, error);
        // Until the client has read to the end and closes (or gives up on a silent peer).
        char sink[256];
        while (!stopping && socket->read_some(asio::buffer(sink), error) > 0 && !error) {}
    }
};

LoopbackPeer::LoopbackPeer(Script script) : m_impl(std::make_unique<Impl>()) {
    m_impl->script = std::move(script);
    // Port 0 asks the system for a free port. The socket is listening before the constructor
    // returns, so a client can connect at once, even if the accept thread has not started.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    m_impl->acceptor.open(endpoint.protocol());
    m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_impl->acceptor.bind(endpoint);
    m_impl->acceptor.listen();
    m_impl->accepting = std::thread([impl = m_impl.get()] {
        while (!impl->stopping) {
            auto socket = std::make_shared<tcp::socket>(impl->io);
            boost::system::error_code error;
            impl->acceptor.accept(*socket, error);
            if (error || impl->stopping) return;
            std::lock_guard lock(impl->mutex);
            ++impl->accepted;
            impl->open.push_back(socket);
            impl->sessions.emplace_back([impl, socket] { impl->serve(socket); });
        }
    });
}

LoopbackPeer::~LoopbackPeer() {
    // Set before the wake-up connection, because the accept loop checks it as soon as accept
    // returns; that connection is then neither counted nor served.
    m_impl->stopping = true;
    boost::system::error_code error;
    // Wakes the blocking accept.
    tcp::socket poke(m_impl->io);
    poke.connect(m_impl->acceptor.local_endpoint(), error);
    m_impl->accepting.join();
    std::list<std::thread> sessions;
    {
        std::lock_guard lock(m_impl->mutex);
        for (auto& socket : m_impl->open) ::shutdown(socket->native_handle(), SHUT_RDWR);
        // The threads are moved out so the joins happen without the mutex. A session may still
        // need it to record its request, and joining under the lock would then deadlock.
        sessions.swap(m_impl->sessions);
    }
    for (auto& session : sessions) session.join();
}

unsigned short LoopbackPeer::port() const { return m_impl->acceptor.local_endpoint().port(); }

std::string LoopbackPeer::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

std::vector<SeenRequest> LoopbackPeer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->seen;
}

std::size_t LoopbackPeer::connections() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->accepted;
}

}  // namespace orvia::curl::testing
