#pragma once
// The loopback sign-in callback server: `AuthServer` (start, stop, the serve task) and the
// two routes "/auth/callback" and "/auth/profile". It runs on an Asio executor given to it
// and knows nothing of the shell: a good callback is handed to `RouteContext::on_callback`,
// log lines go to `RouteContext::log`.
//
//   orvia::auth_server::AuthServer server(io.get_executor(), context);
//   auto url = server.lock_for_write().start();   // "http://127.0.0.1:{port}/auth/callback"

#include <utility>  // before Asio: g++ 12 needs std::exchange declared for awaitable.hpp

#include "platform/json/args.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/shell/plugins/store/store_file.hpp"

namespace orvia::auth_server {

inline constexpr std::string_view AUTH_BASE_URL_ENV = "ORVIAAPP_AUTH_BASE_URL";
inline constexpr std::string_view CALLBACK_EVENT = "auth-server://callback";
inline constexpr std::string_view LOG_PREFIX = "[AuthServer] ";
inline constexpr std::string_view AUTH_STORE = "auth.json";  // the store's path in its folder

std::string base_url(std::uint16_t port);      // "http://127.0.0.1:{port}"
std::string redirect_url(std::uint16_t port);  // "{base}/auth/callback"

enum class LogLevel { info, warning, error };
// One finished line, prefix included; `module` is "lib" or "server", where it was raised.
using LogSink = std::function<void(LogLevel, std::string_view module, std::string_view line)>;

// What a good sign-in redirect carries to the interface, in this member order.
struct AuthCallbackPayload {
    std::string token;
    std::string state;
    bool operator==(const AuthCallbackPayload&) const = default;
};
ORVIA_JSON_RECORD(AuthCallbackPayload, token, state)
// {"token":...,"state":...} as compact JSON text.
std::string to_json_text(const AuthCallbackPayload& payload);

// What the routes need from outside the server.
struct RouteContext {
    // Called on a server thread for every redirect that passes the check; may be called
    // concurrently. Failures are the callee's to swallow.
    std::function<void(const AuthCallbackPayload&)> on_callback;
    // The key-value store file "auth.json" in the application-support folder; empty when
    // that folder is unknown (the store then cannot be opened).
    std::filesystem::path auth_store_file;
    // "auth.json" as the store plugin holds it, so that a sign-in or sign-out the interface has
    // not saved yet is answered at once; may be called concurrently. Unset: the file at
    // `auth_store_file`, read as the store reads it.
    std::function<Result<std::shared_ptr<const shell::store::Store>>()> open_auth_store;
    LogSink log;
};

// Limits of the HTTP layer. The defaults are the product's; tests shorten the waits.
struct ServerOptions {
    std::uint16_t port = 0;  // 0: a new port chosen by the OS at every start
    std::chrono::milliseconds read_timeout{30'000};   // one whole request, idle wait included
    std::chrono::milliseconds write_timeout{30'000};  // one whole response
    std::chrono::milliseconds accept_retry_delay{1'000};  // after EMFILE and the like
    std::size_t header_limit = 16 * 1024;  // both routes take no body: only headers are read
    // Connections held at once. At the limit a new connection closes the oldest idle one, so
    // that clients holding connections open cannot lock a real request out.
    std::size_t max_connections = 64;
};

// The server state: running (with its port) or not. One lock guards it; `start` and `stop`
// need the write lock, which `lock_for_write` takes for the life of the returned object.
// When the serve task ends without a stop (a fatal accept error), it clears the state
// itself, so a start binds anew instead of answering an address where nothing listens.
class AuthServer {
public:
    struct State;  // opaque: the running server, its port and the lock

    AuthServer(boost::asio::any_io_executor executor, RouteContext context,
               ServerOptions options = {});
    ~AuthServer();  // stops a running server; waits (at most 2 s) until its port is closed
    AuthServer(const AuthServer&) = delete;
    AuthServer& operator=(const AuthServer&) = delete;

    class [[nodiscard]] WriteLock {
    public:
        // The redirect URL; already running: the current one, nothing is bound. A bind
        // failure gives the OS text, e.g. "Address already in use (os error 98)".
        Result<std::string> start();
        void stop();
        std::uint16_t port() const;  // 0 when not running

    private:
        friend class AuthServer;
        WriteLock(std::shared_ptr<State> state, std::unique_lock<std::shared_mutex> lock);
        std::shared_ptr<State> m_state;
        std::unique_lock<std::shared_mutex> m_lock;
    };

    WriteLock lock_for_write();
    std::uint16_t port() const;  // takes the read lock; 0 when not running

private:
    std::shared_ptr<State> m_state;
};

}  // namespace orvia::auth_server
