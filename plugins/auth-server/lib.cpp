/*
 * Plugs the callback server into the application. setup registers one shared AuthServer and spawns
 * a task that starts it and publishes its address; the commands then reach that same object
 * through app.state. Starting and stopping go through the server's write lock, while the port
 * queries call port(), which locks for itself. route_context supplies the callbacks through which
 * the server emits events, opens the auth store and logs.
 */
#include "plugins/auth-server/lib.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/process/env_lock.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/plugins/store/lib.hpp"
#include "plugins/auth-server/server.hpp"

namespace orvia::auth_server {
namespace {

using shell::AppHandle;
using shell::JsonValue;
using shell::NoArgs;
namespace asio = shell::asio;
template <class T>
using Reply = asio::awaitable<Result<T>>;

// The server's lines go to the log pipeline under the module that raised them.
void log_line(LogLevel level, std::string_view module, std::string_view line) {
    // Every module name other than "lib" is logged under auth_server::server.
    const bool from_lib = module == "lib";
    const char* target = from_lib ? "auth_server::lib" : "auth_server::server";
    switch (level) {
        case LogLevel::info: ORVIA_INFO(target, "{}", line); break;
        case LogLevel::warning: ORVIA_WARN(target, "{}", line); break;
        case LogLevel::error: ORVIA_ERROR(target, "{}", line); break;
    }
}

// Adds the prefix itself because log_line passes text on unchanged; log_server_line does the same
// for the server's lines.
void log_lib(LogLevel level, std::string_view text) {
    log_line(level, "lib", std::string(LOG_PREFIX) + std::string(text));
}

RouteContext route_context(const AppHandle& app) {
    RouteContext context;
    // Weak: the application owns the server state, which owns this callback.
    context.on_callback = [weak = app.weak()](const AuthCallbackPayload& payload) {
        // The locked pointer keeps the application alive until the emit returns; after its end the
        // payload is dropped.
        auto alive = weak.lock();
        if (!alive) return;
        (void)alive->emit(events().callback, payload);  // a failed emit changes nothing
    };
    // A fallback path: open_auth_store in routes.cpp prefers the callback set below and looks at
    // this file only when there is none.
    if (auto auth_file = app.path().auth_file()) context.auth_store_file = std::move(*auth_file);
    // Opens the store anew for each call. An error returned here reaches the client of
    // /auth/profile as a 401, with the reason in the log only.
    context.open_auth_store = [weak = app.weak()]() -> Result<std::shared_ptr<const shell::store::Store>> {
        auto alive = weak.lock();
        if (!alive) return fail("the application has ended");
        return shell::store::read_store(*alive, AUTH_STORE);
    };
    context.log = log_line;
    return context;
}

// Once per process, no retry: the variable names the first server for good.
void auto_start_auth_server(AuthServer& server) {
    // Held to the end of the function, so no command can stop or restart the server between the
    // start and the publishing of its port.
    auto writer = server.lock_for_write();
    auto redirect = writer.start();
    if (!redirect) {
        log_lib(LogLevel::error, fmt::format("Failed to auto-start the local callback server: {}",
                                             redirect.error().message));
        return;
    }
    // Asks the writer, not the server: AuthServer::port() takes a shared lock on the mutex this
    // thread already holds exclusively.
    const std::string base = base_url(writer.port());
    // If this fails the server keeps running and the commands still work; only the variable is
    // missing.
    if (auto set = process::set_env(AUTH_BASE_URL_ENV, base); !set) {
        log_lib(LogLevel::error, fmt::format("Failed to auto-start the local callback server: {}",
                                             set.error().message));
        return;
    }
    log_lib(LogLevel::info,
            fmt::format("Auto-started the local callback server: redirect_url={}, env_key={}, "
                        "env_value={}",
                        redirect.value(), AUTH_BASE_URL_ENV, base));
}

Reply<std::string> start_auth_server(AppHandle app, NoArgs) {
    // A running server is left as it is and its redirect URL returned. The lock is a temporary
    // that ends with this statement, with no suspension while it is held. The environment variable
    // is not touched here.
    co_return app.state<AuthServer>().lock_for_write().start();
}

Reply<void> stop_auth_server(AppHandle app, NoArgs) {
    // Does nothing when no server is running, so the command succeeds either way. The listener
    // closes on its own strand, possibly after this reply.
    app.state<AuthServer>().lock_for_write().stop();
    co_return Result<void>{};
}

Reply<std::uint16_t> get_auth_server_port(AppHandle app, NoArgs) { co_return app.state<AuthServer>().port(); }

Reply<std::string> get_auth_server_url(AppHandle app, NoArgs) {
    const std::uint16_t port = app.state<AuthServer>().port();
    if (port == 0) co_return fail("Auth server is not running");
    co_return base_url(port);
}

Result<void> setup(AppHandle& app) {
    auto server =
        std::make_shared<AuthServer>(app.runtime().executor(), route_context(app));
    // Must come before the spawn and before commands run, since they look the server up with
    // app.state<AuthServer>().
    app.manage(server);
    // The task keeps its own reference; setup does not wait for it.
    auto task = [server]() -> asio::awaitable<void> {
        auto_start_auth_server(*server);
        co_return;
    };
    // A failed start is therefore only logged: setup reports success regardless, and
    // start_auth_server can be called later to try again.
    app.runtime().spawn(std::move(task));
    log_lib(LogLevel::info, "The auth-server plugin is ready");
    return {};
}

shell::CommandSet build_command_set() {
    shell::CommandSet set{std::string(PLUGIN_NAME)};
    set.add(shell::task<NoArgs>(
        "start_auth_server",
        " 启动本地认证回调 HTTP 服务器，返回 redirect URL（如 http://127.0.0.1:{port}/auth/callback）",
        start_auth_server));
    set.add(shell::task<NoArgs>("stop_auth_server", " 停止本地认证回调 HTTP 服务器", stop_auth_server));
    set.add(shell::task<NoArgs>("get_auth_server_port", " 获取当前认证服务器端口（未启动返回 0）",
                                get_auth_server_port));
    set.add(shell::task<NoArgs>("get_auth_server_url",
                                " 获取当前认证服务器的基础 URL（如 http://127.0.0.1:{port}），未启动返回错误",
                                get_auth_server_url));
    return set;
}

}  // namespace

namespace {

const shell::DeclaredSet<AuthServerEvents>& declared() {
    // The event is added to the same set that holds the commands, so command_set() and events()
    // return two parts of one declaration and cannot drift apart.
    return shell::declared_once<AuthServerEvents>(build_command_set, [](shell::CommandSet& set) {
        return AuthServerEvents{
            set.event<AuthCallbackPayload>(std::string(CALLBACK_EVENT), "A sign-in redirect passed its check.", false),
        };
    });
}

}  // namespace

const shell::CommandSet& command_set() { return declared().set; }
const AuthServerEvents& events() { return declared().events; }

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder(std::string(PLUGIN_NAME))
        .setup(setup)
        .commands(command_set().table())
        .build();
}

}  // namespace orvia::auth_server
