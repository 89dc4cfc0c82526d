#pragma once
// GatewayManager: the gateway's one shared state object and the owner of the agent runtime's
// life cycle. One per application, created by the plugin's setup and shared by reference.
//
//   auto manager = std::make_shared<GatewayManager>(app);
//   auto started = co_await manager->start();       // GatewayResult<void>
//   GatewayInfo info = manager->snapshot();         // never waits for a start or a stop
//
// Locks: `lifecycle_lock()` serialises start, stop, restart, the supervisor's checks (which
// only try it) and the workspace commands; hold it across the whole operation. The field
// values below it are read and written one at a time and never held across co_await.
// EXIT_IN_PROGRESS (lib.hpp) stops every start once it is set.
//
// The agent is judged only by its health endpoint, by the exit of our own child and by whether
// its port can be bound. A process on the port counts as this profile's agent (reused, adopted,
// replaced, asked to exit, signalled, counted as healthy) only when /proc shows it runs as this
// user, is not the application itself, and was started with this profile's ORVIA_HOME; another
// profile's agent, another user's or any other program is a foreign listener, left alone while
// the port search moves on. Every signal goes through a pidfd. The manager sends at most one
// SIGTERM and never SIGKILL.

#include "plugins/gateway/async_mutex.hpp"
#include "plugins/gateway/error.hpp"
#include "plugins/gateway/health.hpp"
#include "plugins/gateway/process.hpp"

#include "platform/shell/app.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvia::gateway {

inline constexpr std::uint16_t DEFAULT_AGENT_PORT = 51834;

// How long the gateway waits and how often it tries again; every default is the value the
// application runs with, and tests shorten them.
struct GatewayOptions {
    std::uint16_t initial_port = DEFAULT_AGENT_PORT;
    int port_probes = 3;                                   // health probes before the port is judged
    std::chrono::milliseconds port_probe_pause{100};
    int health_attempts = 80;                              // the start's wait for health
    std::chrono::milliseconds health_pause{100};
    std::chrono::milliseconds port_release_limit{5000};    // a stopped agent must free its port
    std::chrono::milliseconds port_release_pause{100};
    std::chrono::milliseconds http_timeout = AGENT_HTTP_TIMEOUT;
};

class GatewayManager {
public:
    explicit GatewayManager(shell::AppHandle app, GatewayOptions options = {});
    GatewayManager(const GatewayManager&) = delete;
    GatewayManager& operator=(const GatewayManager&) = delete;

    // ---- the public operations (each takes the lifecycle lock) ----
    shell::asio::awaitable<GatewayResult<void>> start();
    shell::asio::awaitable<GatewayResult<void>> restart();
    shell::asio::awaitable<void> stop();

    // ---- steps for callers that hold the lifecycle lock already ----
    shell::asio::awaitable<GatewayResult<void>> start_inner();
    shell::asio::awaitable<void> stop_inner();

    // The state as the interface sees it; takes no lifecycle lock and probes nothing.
    GatewayInfo snapshot();
    // Stores the status; a real change is logged and followed by one "gateway:status-changed".
    // Setting the value already stored sends nothing.
    void set_status(GatewayStatus status);
    void reset_supervisor_restart_attempts();

    // ---- loopback port helpers ----
    // Whether 127.0.0.1:port can be bound and listened on (SO_REUSEADDR) right now.
    static bool is_port_available(std::uint16_t port);
    // The first bindable port of base+1 .. base+100 (none above 65535).
    static std::optional<std::uint16_t> find_available_port(std::uint16_t base);
    // Waits (in pauses) until the port can be bound; fails after the release limit.
    shell::asio::awaitable<GatewayResult<void>> wait_for_port_release(std::uint16_t port);

    shell::asio::awaitable<std::optional<AgentHealth>> read_health(std::uint16_t port);

    // ---- the fields other parts of the gateway work with ----
    AsyncMutex& lifecycle_lock() noexcept { return m_lifecycle_lock; }
    AgentProcess& process() noexcept { return m_process; }
    std::atomic<bool>& should_run() noexcept { return m_should_run; }
    std::atomic<std::uint32_t>& restart_attempts() noexcept { return m_restart_attempts; }
    std::atomic<bool>& health_miss_logged() noexcept { return m_health_miss_logged; }
    GatewayStatus status() const { return m_status.get(); }
    std::uint16_t port() const { return m_port.get(); }
    // The port without waiting: none while a writer holds it (the final exit clean-up).
    std::optional<std::uint16_t> try_port() const { return m_port.try_get(); }
    void set_error(std::optional<std::string> text) { m_error.set(std::move(text)); }
    void set_started_at(std::optional<std::chrono::steady_clock::time_point> when) { m_started_at.set(when); }
    const shell::AppHandle& app() const noexcept { return m_app; }
    const GatewayOptions& options() const noexcept { return m_options; }

    // ---- whose process is on the port ----
    // A handle on the process holding the socket that 127.0.0.1:port reaches, when every holder
    // is this profile's agent (our own child by its handle, else what /proc shows: this user, not
    // the application, this profile's ORVIA_HOME); the holder `named` by an answer when it is one
    // of them. Else none, with a warning naming `port` and the reason. `may_wait` false: the
    // process record's mutex is only tried (the final exit clean-up).
    std::optional<process::PidFd> verify_port_holder(std::uint16_t port, std::optional<std::uint32_t> named,
                                                     bool may_wait = true);
    enum class PortHolder { Nobody, Ours, Foreign };
    // Who listens where 127.0.0.1:port reaches: nobody, this profile's agent, or anything else (a
    // holder whose descriptors cannot be read counts as foreign).
    PortHolder port_holder(std::uint16_t port, bool may_wait = true);
    // A health answer of this profile's agent, with a handle on the process it names (none when
    // it names none: then the port's listener is ours). A foreign answer counts as none.
    struct OwnHealth {
        AgentHealth health;
        std::optional<process::PidFd> handle;
    };
    shell::asio::awaitable<std::optional<OwnHealth>> read_own_health(std::uint16_t port);
    // Whether `health`, answered on `port`, comes from this profile's agent: decided by the
    // socket's holder, never by the process the answer names. The holder's handle when the answer
    // names a process.
    std::optional<OwnHealth> judge_answer(AgentHealth health, std::uint16_t port);

private:
    void announce_status();
    // Why `pid` is not this profile's agent; none when it is.
    std::optional<std::string> foreign_reason(std::uint32_t pid);
    std::optional<process::PidFd> verify_holder(pid_t pid, std::uint16_t port, bool may_wait, std::string& why);
    shell::asio::awaitable<GatewayResult<std::uint16_t>> resolve_start_port();
    shell::asio::awaitable<GatewayResult<void>> wait_for_healthy(std::uint16_t port);
    // Launch and environment (launch.cpp).
    shell::asio::awaitable<GatewayResult<void>> spawn_process(std::uint16_t port);
    void inject_env(process::Launch& launch);

    shell::AppHandle m_app;
    GatewayOptions m_options;
    std::string m_token;
    AsyncMutex m_lifecycle_lock;
    AgentProcess m_process;
    Guarded<GatewayStatus> m_status{GatewayStatus::Starting};
    Guarded<std::uint16_t> m_port;
    Guarded<std::optional<std::string>> m_error{std::nullopt};
    Guarded<std::optional<std::chrono::steady_clock::time_point>> m_started_at{std::nullopt};
    std::atomic<std::uint32_t> m_restart_attempts{0};
    std::atomic<bool> m_should_run{false};
    std::atomic<bool> m_health_miss_logged{false};
};

}  // namespace orvia::gateway
