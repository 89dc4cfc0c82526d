#include "plugins/auth-server/server.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/base/fatal.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/io_error.hpp"
#include "plugins/auth-server/routes.hpp"

namespace orvia::auth_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline auto await_with(beast::error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

std::string error_text(const beast::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return text::io_error_text(ec.value());
    return ec.message();
}

// A task that throws is a bug: end the process rather than lose the connection silently.
void fatal_on_exception(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        fatal(fmt::format("callback server task failed: {}", e.what()));
    } catch (...) {
        fatal("callback server task failed");
    }
}

// Errors after which accepting can go on once the system has recovered a little.
bool accept_error_is_transient(const beast::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO:
        case EPERM: case EINTR: case EAGAIN:
            return true;
        default:
            return false;
    }
}

std::string_view to_std(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

std::string base_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }
std::string redirect_url(std::uint16_t port) { return base_url(port) + "/auth/callback"; }

class Listener;

// Set once a listener is wholly gone: its acceptor closed, its last line written.
struct ListenerGone {
    std::mutex mutex;
    std::condition_variable changed;
    bool gone = false;

    void set() {
        {
            std::lock_guard lock(mutex);
            gone = true;
        }
        changed.notify_all();
    }
    void wait_for(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, bound, [this] { return gone; });
    }
};

// A listener's first member, so destroyed last: it reports the end of all the others.
class GoneSignal {
public:
    explicit GoneSignal(std::shared_ptr<ListenerGone> gone) : m_gone(std::move(gone)) {}
    GoneSignal(const GoneSignal&) = delete;
    GoneSignal& operator=(const GoneSignal&) = delete;
    ~GoneSignal() { m_gone->set(); }

private:
    std::shared_ptr<ListenerGone> m_gone;
};

// Firing it, or dropping it, shuts its server down; a server that already ended ignores it.
class ShutdownHandle {
public:
    explicit ShutdownHandle(std::weak_ptr<Listener> listener) : m_listener(std::move(listener)) {}
    ShutdownHandle(const ShutdownHandle&) = delete;
    ShutdownHandle& operator=(const ShutdownHandle&) = delete;
    ~ShutdownHandle();

private:
    std::weak_ptr<Listener> m_listener;
};

struct AuthServer::State {
    asio::any_io_executor executor;
    RouteContext context;
    ServerOptions options;
    mutable std::shared_mutex mutex;
    std::optional<ShutdownHandle> shutdown_tx;  // present exactly while running
    std::shared_ptr<ListenerGone> last_gone;    // the latest start's listener, possibly still closing
    std::uint16_t port = 0;
    std::uint64_t generation = 0;  // which start the running server belongs to

    void log(LogLevel level, std::string_view text) const { log_server_line(context, level, text); }
};
using State = AuthServer::State;

// One connection: its socket, buffer and time-outs. Runs on its own strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<Listener> listener)
        : m_stream(std::move(socket)), m_listener(std::move(listener)) {}

    void begin() {
        asio::co_spawn(m_stream.get_executor(), run(shared_from_this()), fatal_on_exception);
    }

    // An idle connection closes at once; a request in progress is answered first.
    void request_stop() {
        asio::post(m_stream.get_executor(), [self = shared_from_this()] {
            self->m_stop_requested = true;
            if (self->m_reading) self->m_stream.cancel();
        });
    }

    // Waiting for a request or reading one: closing it costs no answer already under way.
    bool idle() const { return !m_busy.load(); }

private:
    asio::awaitable<void> run(std::shared_ptr<Session> keep_alive);
    asio::awaitable<void> serve();
    asio::awaitable<void> answer_read_error(const beast::error_code& ec);
    asio::awaitable<void> answer_status(http::status status);

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::shared_ptr<Listener> m_listener;
    unsigned m_version = 11;  // of the request being served
    bool m_reading = false;
    bool m_stop_requested = false;
    bool m_response_started = false;
    std::atomic<bool> m_busy{false};
};

// The accept loop and what the connections share. It lives as long as the loop or any of
// its connections; its end is the "has stopped" line.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(tcp::acceptor acceptor, std::uint16_t port, const State& owner_state,
             std::weak_ptr<State> owner, std::uint64_t generation, std::shared_ptr<ListenerGone> gone)
        : m_gone(std::move(gone)),
          m_acceptor(std::move(acceptor)),
          m_retry_timer(m_acceptor.get_executor()),
          m_executor(owner_state.executor),
          m_port(port),
          m_context(owner_state.context),
          m_options(owner_state.options),
          m_owner(std::move(owner)),
          m_generation(generation) {}

    ~Listener() { log(LogLevel::info, "The local callback server has stopped"); }

    void begin() {
        asio::co_spawn(m_acceptor.get_executor(), accept_loop(shared_from_this()),
                       fatal_on_exception);
    }

    void shutdown() {
        m_stopping = true;
        asio::post(m_acceptor.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            self->m_acceptor.close(ignored);
            self->m_retry_timer.cancel();
            for (auto& weak : self->m_sessions)
                if (auto session = weak.lock()) session->request_stop();
            self->m_sessions.clear();
        });
    }

    bool stopping() const { return m_stopping.load(); }
    std::uint16_t port() const { return m_port; }
    const RouteContext& context() const { return m_context; }
    const ServerOptions& options() const { return m_options; }

private:
    friend class Session;  // logs through the listener

    asio::awaitable<void> accept_loop(std::shared_ptr<Listener> self);
    bool make_room();

    void log(LogLevel level, std::string_view text) const { log_server_line(m_context, level, text); }

    // The serve task ended without a stop: the state must not keep calling it running.
    void clear_owner_state() {
        auto owner = m_owner.lock();
        if (!owner) return;
        std::unique_lock lock(owner->mutex);
        if (owner->generation != m_generation || !owner->shutdown_tx) return;
        owner->shutdown_tx.reset();
        owner->port = 0;
    }

    GoneSignal m_gone;
    tcp::acceptor m_acceptor;  // on the listener's strand, like the members below
    asio::steady_timer m_retry_timer;
    std::vector<std::weak_ptr<Session>> m_sessions;
    asio::any_io_executor m_executor;
    std::uint16_t m_port;
    RouteContext m_context;
    ServerOptions m_options;
    std::weak_ptr<State> m_owner;
    std::uint64_t m_generation;
    std::atomic<bool> m_stopping{false};
    bool m_limit_logged = false;  // once per burst of connections over the limit
};

ShutdownHandle::~ShutdownHandle() {
    if (auto listener = m_listener.lock()) listener->shutdown();
}

asio::awaitable<void> Listener::accept_loop(std::shared_ptr<Listener> self) {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await m_acceptor.async_accept(
            asio::any_io_executor(asio::make_strand(m_executor)), await_with(ec));
        if (m_stopping) co_return;
        if (ec && accept_error_is_transient(ec)) {
            m_retry_timer.expires_after(m_options.accept_retry_delay);
            co_await m_retry_timer.async_wait(await_with(ec));
            continue;
        }
        if (ec) {
            log(LogLevel::error,
                fmt::format("The local callback server stopped unexpectedly: {}", error_text(ec)));
            clear_owner_state();
            co_return;
        }
        std::erase_if(m_sessions, [](const auto& weak) { return weak.expired(); });
        if (m_sessions.size() < m_options.max_connections) {
            m_limit_logged = false;
        } else if (!make_room()) {
            socket.close(ec);  // every held connection is answering: the newcomer waits its turn
            continue;
        }
        auto session = std::make_shared<Session>(std::move(socket), self);
        m_sessions.push_back(session);
        session->begin();
    }
}

// At the limit the oldest idle connection makes way for the new one: whoever holds
// connections open cannot keep a real request out, and the descriptors stay bounded.
bool Listener::make_room() {
    if (!m_limit_logged) {
        log(LogLevel::warning,
            fmt::format("The local callback server holds its limit of {} connections; idle ones are closed "
                        "to make room",
                        m_options.max_connections));
        m_limit_logged = true;
    }
    const auto oldest_idle = std::find_if(m_sessions.begin(), m_sessions.end(), [](const auto& weak) {
        auto session = weak.lock();
        return session && session->idle();
    });
    if (oldest_idle == m_sessions.end()) return false;
    if (auto session = oldest_idle->lock()) session->request_stop();
    m_sessions.erase(oldest_idle);
    return true;
}

asio::awaitable<void> Session::run(std::shared_ptr<Session> /*keeps the session alive*/) {
    // Whatever the HTTP layer throws ends this connection only, never the application.
    std::string failure;
    try {
        co_await serve();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) {
        m_listener->log(LogLevel::warning,
                        fmt::format("A connection to the local callback server failed: {}",
                                    text::escape_control_chars(failure)));
        if (!m_response_started) {
            try {
                co_await answer_status(m_busy ? http::status::internal_server_error : http::status::bad_request);
            } catch (...) {
            }
        }
    }
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_stream.close();
}

asio::awaitable<void> Session::serve() {
    const ServerOptions& options = m_listener->options();
    for (;;) {
        if (m_stop_requested || m_listener->stopping()) co_return;
        // Only the header is read: both routes are GET/HEAD, and a body, chunked or not, is
        // refused unread (chunk extensions and trailers are never buffered).
        http::request_parser<http::empty_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        beast::error_code ec;
        m_version = 11;
        m_reading = true;
        m_stream.expires_after(options.read_timeout);
        co_await http::async_read_header(m_stream, m_buffer, parser, await_with(ec));
        m_reading = false;
        if (ec) {
            if (parser.is_header_done()) m_version = parser.get().version();
            co_await answer_read_error(ec);
            co_return;
        }

        m_busy = true;
        m_response_started = false;
        const auto& request = parser.get();
        m_version = request.version();
        if (parser.chunked() || request.count(http::field::transfer_encoding) != 0) {
            co_await answer_status(http::status::bad_request);
            co_return;
        }
        if (parser.content_length().value_or(0) > 0) {
            co_await answer_status(http::status::payload_too_large);
            co_return;
        }

        std::optional<std::string_view> host;
        if (request.count(http::field::host) == 1) host = to_std(request[http::field::host]);
        auto routed = route_request(
            m_listener->context(),
            RouteRequest{to_std(request.method_string()), to_std(request.target()), host},
            m_listener->port());

        http::response<http::string_body> response{static_cast<http::status>(routed.status),
                                                   request.version()};
        response.set(http::field::content_type, std::string(routed.content_type));
        if (routed.allow_get_head) response.set(http::field::allow, "GET, HEAD");
        response.body() = std::move(routed.body);
        response.prepare_payload();
        if (request.method() == http::verb::head) response.body().clear();
        response.keep_alive(request.keep_alive() && !m_stop_requested && !m_listener->stopping());

        m_response_started = true;
        m_stream.expires_after(options.write_timeout);
        co_await http::async_write(m_stream, response, await_with(ec));
        m_busy = false;
        if (ec || !response.keep_alive()) co_return;
    }
}

// A request the parser refused gets its standard answer; a peer that went away or was too
// slow gets nothing (the time-out has closed the socket already).
asio::awaitable<void> Session::answer_read_error(const beast::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) co_return;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) co_return;
    co_await answer_status(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                           : http::status::bad_request);
}

// A refusal: the status's reason as the body, and the connection closes after it.
asio::awaitable<void> Session::answer_status(http::status status) {
    http::response<http::string_body> response{status, m_version};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::string(http::obsolete_reason(status));
    response.prepare_payload();
    response.keep_alive(false);
    m_response_started = true;
    beast::error_code ignored;
    m_stream.expires_after(m_listener->options().write_timeout);
    co_await http::async_write(m_stream, response, await_with(ignored));
}

AuthServer::WriteLock::WriteLock(std::shared_ptr<State> state,
                                 std::unique_lock<std::shared_mutex> lock)
    : m_state(std::move(state)), m_lock(std::move(lock)) {}

Result<std::string> AuthServer::WriteLock::start() {
    State& state = *m_state;
    if (state.shutdown_tx) {
        state.log(LogLevel::info,
                  fmt::format("The local callback server is already running: port={}", state.port));
        return redirect_url(state.port);
    }
    tcp::acceptor acceptor(asio::any_io_executor(asio::make_strand(state.executor)));
    beast::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), state.options.port}, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint local;
    if (!ec) local = acceptor.local_endpoint(ec);
    if (ec) return fail(error_text(ec));

    state.port = local.port();
    ++state.generation;
    state.last_gone = std::make_shared<ListenerGone>();
    auto listener = std::make_shared<Listener>(std::move(acceptor), state.port, state,
                                               m_state, state.generation, state.last_gone);
    state.shutdown_tx.emplace(listener);
    state.log(LogLevel::info,
              fmt::format("Starting the local callback server: 127.0.0.1:{}", state.port));
    listener->begin();
    return redirect_url(state.port);
}

void AuthServer::WriteLock::stop() {
    State& state = *m_state;
    if (!state.shutdown_tx) return;
    // Logged before the signal so that it comes before the server's own "has stopped".
    state.log(LogLevel::info, "Stopping the local callback server");
    state.shutdown_tx.reset();
    state.port = 0;
}

std::uint16_t AuthServer::WriteLock::port() const { return m_state->port; }

AuthServer::AuthServer(asio::any_io_executor executor, RouteContext context,
                       ServerOptions options)
    : m_state(std::make_shared<State>()) {
    m_state->executor = std::move(executor);
    m_state->context = std::move(context);
    m_state->options = options;
}

AuthServer::~AuthServer() {
    std::shared_ptr<ListenerGone> serving;
    {
        std::unique_lock lock(m_state->mutex);
        serving = m_state->last_gone;
        m_state->shutdown_tx.reset();
    }
    // The listener closes on its own strand moments later. Its owner is going away (the
    // application is ending), so wait for it: the port is closed and its last log line written
    // before the owner's logging and executor go. Bounded, so that a runtime too busy to run it
    // cannot hang the exit.
    if (serving) serving->wait_for(std::chrono::seconds(2));
}

AuthServer::WriteLock AuthServer::lock_for_write() {
    std::unique_lock lock(m_state->mutex);
    return WriteLock(m_state, std::move(lock));
}

std::uint16_t AuthServer::port() const {
    std::shared_lock lock(m_state->mutex);
    return m_state->port;
}

}  // namespace orvia::auth_server
