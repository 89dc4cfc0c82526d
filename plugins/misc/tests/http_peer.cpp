/*
 * Plays scripted answers over blocking sockets: one thread accepts, and each client gets a thread
 * that reads one request, records it, asks the script for a Reply and writes it out. The
 * io_context is never run; it only backs the sockets. A mutex guards the recorded requests, the
 * connection count and the lists of sockets and threads, while an atomic flag tells the loops to
 * end. Destruction must stop the accept thread before it shuts down the sockets and joins the
 * sessions, so that no session is added behind its back.
 */
#include <utility>

#include "plugins/misc/tests/http_peer.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

namespace orvia::misc::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Sizes are compared first because the three-iterator std::equal would read past a shorter b. The
// casts keep std::tolower defined for bytes above 0x7F, which are negative where char is signed.
bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

constexpr std::size_t PATTERN_SIZE = 1 << 16;

const std::string& pattern() {
    static const std::string block = [] {
        std::string text(PATTERN_SIZE, '\0');
        // Offset 1 gives 'h' (7) and offset 251 gives 'q' (1757 + 1 = 1758, remainder 16). The i /
        // 251 term shifts the letters by one every 251 bytes, so the text is not a plain 26-letter
        // cycle.
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        return text;
    }();
    return block;
}

}  // namespace

// Holds for a streamed body of any length, since serve starts each piece at the block's first byte
// and only the last piece can be short.
char pattern_byte(std::uint64_t offset) { return pattern()[offset % PATTERN_SIZE]; }

std::string PeerRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_letters(key, name)) return value;
    return {};
}

// Line ends at the tail of the head are stripped because serve adds the blank line itself, so
// extra_headers may end with CRLF or not.
Reply reply(int status, std::string_view reason, std::string body, int pieces, std::string extra_headers) {
    Reply out;
    out.head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_headers;
    while (!out.head.empty() && (out.head.back() == '\n' || out.head.back() == '\r')) out.head.pop_back();
    // Rounds up: 10 bytes in 3 pieces go out as 4, 4 and 2, but 5 bytes in 4 pieces make only
    // three: 2, 2 and 1. An empty body gives no chunks.
    const std::size_t step = pieces > 0 ? (body.size() + pieces - 1) / static_cast<std::size_t>(pieces) : body.size();
    for (std::size_t at = 0; at < body.size(); at += std::max<std::size_t>(step, 1))
        out.chunks.push_back(body.substr(at, step));
    return out;
}

struct HttpPeer::Impl {
    Script script;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accepting;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<PeerRequest> seen;
    std::size_t accepted = 0;
    std::list<std::shared_ptr<tcp::socket>> open;
    std::list<std::thread> sessions;

    void serve(const std::shared_ptr<tcp::socket>& socket) {
        boost::system::error_code error;
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        http::read(*socket, buffer, parser, error);
        if (error) return;
        const auto& message = parser.get();
        PeerRequest request{std::string(message.method_string()), std::string(message.target()), {}, message.body()};
        for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
        {
            // Recorded before the script runs, so a client that has seen part of the answer finds
            // its request in requests(). The script runs without the lock, possibly on several
            // threads at once.
            std::lock_guard lock(mutex);
            seen.push_back(request);
        }
        const Reply answer = script(request);
        if (!answer.head.empty()) asio::write(*socket, asio::buffer(answer.head + "\r\n\r\n"), error);
        for (const auto& chunk : answer.chunks) {
            if (error || stopping) return;
            if (answer.gap.count() > 0) std::this_thread::sleep_for(answer.gap);
            asio::write(*socket, asio::buffer(chunk), error);
        }
        for (std::uint64_t sent = 0; sent < answer.generated_bytes && !error && !stopping;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(PATTERN_SIZE, answer.generated_bytes - sent));
            sent += asio::write(*socket, asio::buffer(pattern().data(), piece), error);
        }
        // This is what shows the client the end of the stream: the socket itself stays in `open`
        // until the peer is destroyed.
        if (!answer.silent) socket->shutdown(tcp::socket::shutdown_send, error);
        // Until the client has read to the end and closes (or gives up on a silent peer).
        char sink[256];
        while (!stopping && socket->read_some(asio::buffer(sink), error) > 0 && !error) {}
    }
};

HttpPeer::HttpPeer(Script script) : m_impl(std::make_unique<Impl>()) {
    m_impl->script = std::move(script);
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

HttpPeer::~HttpPeer() {
    // Set before the wake-up connection, so that the accept loop returns without counting it.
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
        sessions.swap(m_impl->sessions);
    }
    // Joined outside the lock, since a session may still need the mutex to record its request.
    for (auto& session : sessions) session.join();
}

unsigned short HttpPeer::port() const { return m_impl->acceptor.local_endpoint().port(); }

std::string HttpPeer::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

std::vector<PeerRequest> HttpPeer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->seen;
}

std::size_t HttpPeer::connections() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->accepted;
}

}  // namespace orvia::misc::testing
