/*
 * Takes the agent through its life: chooses a loopback port, launches or reuses an agent, waits
 * until it answers, and stops it. start, stop and restart take m_lifecycle_lock and then call the
 * inner functions, which rely on it being held, so a restart's stop and start are not split by
 * another caller. A health answer alone does not count: judge_answer also requires the processes
 * holding the port's socket to be this profile's agent. The outcome is stored in the status,
 * error, start time and port, from which snapshot builds the event for a status change.
 */
#include "plugins/gateway/manager.hpp"

#include "plugins/gateway/names.hpp"
#include "plugins/gateway/paths.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/process/proc.hpp"
#include "platform/text/utf8.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#ifndef ORVIA_GATEWAY_TOKEN
#error "ORVIA_GATEWAY_TOKEN must be set by the build"
#endif

namespace orvia::gateway {

namespace {

constexpr const char* LOG_TARGET = "gateway::manager";
constexpr std::string_view EXIT_CANCELLED_TEXT = "Agent startup cancelled because app exit is in progress";
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time does not distort it.
long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

GatewayManager::GatewayManager(shell::AppHandle app, GatewayOptions options)
    : m_app(std::move(app)), m_options(options), m_token(ORVIA_GATEWAY_TOKEN), m_port(options.initial_port) {
    ORVIA_INFO(LOG_TARGET, "[Gateway] Gateway manager initialized");
}

// ---- status and snapshot ----

void GatewayManager::set_status(GatewayStatus status) {
    // Comparing and storing happen in one update, and the result says whether anything changed, so
    // setting the same status twice sends one event.
    const bool changed = m_status.update([&](GatewayStatus& stored) {
        if (stored == status) return false;
        ORVIA_INFO(LOG_TARGET, "[Gateway] Gateway state changed: {} -> {}", log_name(stored), log_name(status));
        stored = status;
        return true;
    });
    // The event is built by snapshot, which reads the stored values afresh. Callers therefore set
    // m_error and m_started_at before the status; the other way round the event would carry the
    // old ones.
    if (changed) announce_status();
}

void GatewayManager::announce_status() {
    const GatewayInfo info = snapshot();
    ORVIA_INFO(LOG_TARGET, "[Gateway] Emitting gateway status event: status={}, port={}, has_pid={}, has_error={}",
               log_name(info.status), info.port, info.pid.has_value(), info.error.has_value());
    m_app.emit_best_effort(events().status_changed, info);
}

GatewayInfo GatewayManager::snapshot() {
    GatewayInfo info;
    info.status = m_status.get();
    info.port = m_port.get();
    info.pid = m_process.current_pid();
    info.error = m_error.get();
    if (const auto started = m_started_at.get()) {
        const auto now = Clock::now();
        // Whole seconds, rounded down: 1999 ms is reported as 1. The comparison keeps a start time
        // later than `now` from giving a negative duration.
        info.uptime_secs =
            now < *started ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - *started).count();
    }
    // Without a resolvable home the three folder fields keep their defaults and the rest of the
    // snapshot is still delivered.
    if (auto paths = HomePaths::resolve_for_app(m_app.path())) {
        info.home_dir = path_text_lossy(paths->home);
        info.skills_dir = path_text_lossy(paths->skills);
        info.workspace_dir = path_text_lossy(paths->workspace);
    }
    info.token = m_token;
    return info;
}

void GatewayManager::reset_supervisor_restart_attempts() {
    // exchange reads and clears in one step, so the logged number is exactly the one that was
    // cleared.
    if (const auto previous = m_restart_attempts.exchange(0); previous != 0)
        ORVIA_INFO(LOG_TARGET, "[Gateway] Reset supervisor restart attempts: previous_attempts={}", previous);
}

// ---- ports ----

bool GatewayManager::is_port_available(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // With SO_REUSEADDR, connections of an ended agent still in TIME_WAIT do not make the port
    // look taken; on Linux a live listener still makes the bind fail.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // listen is part of the test because Linux lets two sockets with SO_REUSEADDR bind one port as
    // long as neither is listening.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

std::optional<std::uint16_t> GatewayManager::find_available_port(std::uint16_t base) {
    for (unsigned offset = 1; offset <= 100; ++offset) {
        // Computed as unsigned, so it cannot wrap past 65535. From 51834 the search covers 51835
        // to 51934; from 65530 it tries 65531 to 65535 and gives up. The base itself is not tried.
        const unsigned candidate = base + offset;
        if (candidate > 65535) break;
        if (is_port_available(static_cast<std::uint16_t>(candidate))) return static_cast<std::uint16_t>(candidate);
    }
    return std::nullopt;
}

shell::asio::awaitable<GatewayResult<void>> GatewayManager::wait_for_port_release(std::uint16_t port) {
    const auto start = Clock::now();
    for (;;) {
        if (is_port_available(port)) {
            ORVIA_INFO(LOG_TARGET, "[Gateway] Agent port released before restart: port={}, elapsed_ms={}", port,
                       elapsed_ms(start));
            co_return GatewayResult<void>{};
        }
        // Checked after the probe, so the port is tested at least once even with a limit of 0, and
        // the last pause may carry the wait a little past the limit.
        if (Clock::now() - start >= m_options.port_release_limit)
            co_return fail(GatewayError::agent("Agent process did not release port " + std::to_string(port) +
                                               " after restart request"));
        co_await shell::sleep_for(m_options.port_release_pause);
    }
}

shell::asio::awaitable<std::optional<AgentHealth>> GatewayManager::read_health(std::uint16_t port) {
    // The qualification is needed: a plain read_health would find this member and not the free
    // function.
    return gateway::read_health(port, m_options.http_timeout);
}

std::optional<std::string> GatewayManager::foreign_reason(std::uint32_t pid) {
    const auto id = static_cast<pid_t>(pid);
    // A number too large for pid_t turns negative in the cast, 4294967295 into -1, and is refused
    // with 0. Neither names a single process, and kill() would take them for groups or for many
    // processes.
    if (id <= 0) return "no process";
    if (id == ::getpid()) return "the application itself";
    const auto uid = process::process_uid(id);
    if (!uid) return "no such process";
    if (*uid != ::geteuid()) return "another user's process";
    // The agent home is what tells two profiles of one user apart (HOME differs): the agent
    // carries it from its launch, whatever program it is (an interpreter, a fork).
    auto paths = HomePaths::resolve(m_app.path());
    if (!paths || !text::is_valid_utf8(paths->home.native())) return "this profile has no agent home";
    const auto home = process::environment_value(id, "ORVIA_HOME");
    if (!home) return "no ORVIA_HOME in its environment";
    // Compared as exact text, so the same folder spelled differently counts as another profile.
    if (*home != paths->home.native()) return "another profile's agent (ORVIA_HOME=" + *home + ")";
    return std::nullopt;
}

std::optional<process::PidFd> GatewayManager::verify_holder(pid_t pid, std::uint16_t port, bool may_wait,
                                                            std::string& why) {
    // Our own child is ours by the handle we hold, whatever its environment.
    if (auto child = m_process.child_handle_for(pid, may_wait)) {
        // A child that has exited or does not own the listener is not refused here; it goes
        // through the general checks below like any other process.
        if (!child->exited() && process::owns_loopback_listener(pid, port)) return std::move(*child);
    }
    // The pidfd first: the checks below then cannot be about a process that took the PID later.
    auto handle = process::PidFd::open(pid);
    if (!handle) {
        why = "no such process";
        return std::nullopt;
    }
    if (auto reason = foreign_reason(static_cast<std::uint32_t>(pid))) {
        why = *reason;
        return std::nullopt;
    }
    // Still the holder once the handle is open (the PID may have changed hands since the listing).
    if (handle->exited() || !process::owns_loopback_listener(pid, port)) {
        why = "it no longer holds the port's socket";
        return std::nullopt;
    }
    return std::move(handle).value();
}

std::optional<process::PidFd> GatewayManager::verify_port_holder(std::uint16_t port,
                                                                 std::optional<std::uint32_t> named,
                                                                 bool may_wait) {
    const auto refuse = [&](std::optional<pid_t> pid, std::string_view why) -> std::optional<process::PidFd> {
        ORVIA_WARN(LOG_TARGET, "[Gateway] Not treating the process on the agent port as ours: port={}, pid={}, reason={}",
                   port, pid ? "Some(" + std::to_string(*pid) + ")" : std::string("None"), why);
        return std::nullopt;
    };
    // The list can be empty for two reasons, and the second lookup tells them apart for the log;
    // both end in a refusal.
    const auto holders = process::loopback_listener_pids(port);
    if (holders.empty()) {
        // A listener whose holder cannot be seen runs as another user.
        if (process::has_loopback_listener(port))
            return refuse(std::nullopt, "the port's listener is not this profile's agent");
        return refuse(std::nullopt, "nothing listens on the port");
    }
    // Every process holding the socket can answer on it: all of them must be ours.
    std::vector<process::PidFd> handles;
    for (const pid_t pid : holders) {
        std::string why;
        auto handle = verify_holder(pid, port, may_wait, why);
        // One holder that fails refuses the whole port, even if the ones before it passed.
        if (!handle) return refuse(pid, why);
        handles.push_back(std::move(*handle));
    }
    // `handles` has at least one element here, since an empty list returned above. The named PID
    // merely selects among holders already verified: with 410 and 411 listed in that order, a
    // reply naming 411 picks 411, while one naming 500 is logged and 410 is kept.
    auto chosen = handles.begin();
    if (named) {
        const auto match = std::find_if(handles.begin(), handles.end(),
                                        [&](const process::PidFd& h) { return h.pid() == static_cast<pid_t>(*named); });
        if (match != handles.end()) chosen = match;
        else
            ORVIA_WARN(LOG_TARGET,
                       "[Gateway] Agent health PID differs from the process holding the port; the holder counts: "
                       "port={}, health_pid={}, holder_pid={}",
                       port, *named, chosen->pid());
    }
    return std::move(*chosen);
}

// The quiet counterpart of verify_port_holder, without a log line or a handle. A listener whose
// processes cannot be listed counts as Foreign, not as Nobody, so stop_inner sends it no exit
// request.
GatewayManager::PortHolder GatewayManager::port_holder(std::uint16_t port, bool may_wait) {
    if (!process::has_loopback_listener(port)) return PortHolder::Nobody;
    const auto holders = process::loopback_listener_pids(port);
    if (holders.empty()) return PortHolder::Foreign;
    for (const pid_t pid : holders) {
        std::string why;
        if (!verify_holder(pid, port, may_wait, why)) return PortHolder::Foreign;
    }
    return PortHolder::Ours;
}

// There are three outcomes: none when the holder is not ours, a health without a handle when the
// answer names no process, and a health with the holder's handle. Callers must test the handle
// before adopting it.
std::optional<GatewayManager::OwnHealth> GatewayManager::judge_answer(AgentHealth health, std::uint16_t port) {
    // Whatever the answer says about itself, the process holding the socket decides.
    const auto named = health.reported_pid();
    auto holder = verify_port_holder(port, named);
    if (!holder) return std::nullopt;
    // An answer that names no process is reused without adopting anything.
    if (!named) return OwnHealth{std::move(health), std::nullopt};
    return OwnHealth{std::move(health), std::move(holder)};
}

shell::asio::awaitable<std::optional<GatewayManager::OwnHealth>> GatewayManager::read_own_health(std::uint16_t port) {
    auto health = co_await read_health(port);
    if (!health) co_return std::nullopt;
    co_return judge_answer(std::move(*health), port);
}

// ---- stop ----

shell::asio::awaitable<void> GatewayManager::stop() {
    // Set before waiting for the lock, so the wish to stop is visible while a long start still
    // holds it.
    m_should_run.store(false);
    reset_supervisor_restart_attempts();
    auto guard = co_await m_lifecycle_lock.lock();
    co_await stop_inner();
}

shell::asio::awaitable<void> GatewayManager::stop_inner() {
    const std::uint16_t port = m_port.get();
    const auto tracked = m_process.current_pid();
    ORVIA_INFO(LOG_TARGET, "[Gateway] Stopping agent: port={}, tracked_pid={}", port, optional_text(tracked));
    // With nothing tracked, an agent may still be answering on the port, for instance one from an
    // earlier run. Adopting it gives signal_stop below a process to act on; if the answer named
    // none, the HTTP request is what reaches it.
    if (!tracked) {
        if (auto health = co_await read_health(port)) {
            if (auto own = judge_answer(std::move(*health), port)) {
                std::optional<std::uint32_t> adopted;
                if (own->handle) adopted = m_process.adopt_pid(std::move(*own->handle), "stop-health");
                ORVIA_INFO(LOG_TARGET,
                           "[Gateway] Found a healthy agent during stop; adopting it before cleanup: port={}, "
                           "adopted_pid={}",
                           port, optional_text(adopted));
            }
        }
    }
    // Only a foreign holder suppresses the request. When nobody listens it is still sent, and its
    // failure is merely logged.
    if (port_holder(port) == PortHolder::Foreign) {
        ORVIA_INFO(LOG_TARGET,
                   "[Gateway] Skipped the agent HTTP exit request: the port is held by a process that is not this "
                   "profile's agent: port={}",
                   port);
    } else {
        ORVIA_INFO(LOG_TARGET, "[Gateway] Requesting agent HTTP exit: port={}, tracked_pid={}", port,
                   optional_text(m_process.current_pid()));
        // The agent is asked to exit by itself first; the signal follows once this call has ended,
        // whether or not it was answered.
        co_await request_agent_exit(port, m_options.http_timeout);
    }
    m_process.signal_stop("stop");
    // During an app exit the PID has to outlive this function, because the final clean-up still
    // needs it. Otherwise tracking is dropped, so the next start does not begin with the old
    // process.
    if (EXIT_IN_PROGRESS.load()) {
        ORVIA_INFO(LOG_TARGET, "[Gateway] Keeping tracked agent PID for final app-exit cleanup: port={}, tracked_pid={}",
                   port, optional_text(m_process.current_pid()));
    } else {
        m_process.release_tracking("stop");
    }
    m_started_at.set(std::nullopt);
    m_error.set(std::nullopt);
    set_status(GatewayStatus::Stopped);
    ORVIA_INFO(LOG_TARGET, "[Gateway] Agent stopped: port={}", port);
}

// ---- start ----

shell::asio::awaitable<GatewayResult<void>> GatewayManager::start() {
    // As in stop, the wish is recorded before waiting for the lock, so the latest caller's intent
    // shows at once.
    m_should_run.store(true);
    reset_supervisor_restart_attempts();
    auto guard = co_await m_lifecycle_lock.lock();
    co_return co_await start_inner();
}

shell::asio::awaitable<GatewayResult<void>> GatewayManager::restart() {
    m_should_run.store(true);
    reset_supervisor_restart_attempts();
    auto guard = co_await m_lifecycle_lock.lock();
    ORVIA_INFO(LOG_TARGET, "[Gateway] Restarting agent");
    const std::uint16_t port = m_port.get();
    co_await stop_inner();
    // Without this wait start_inner could find the port still occupied by the old agent and move
    // to another one.
    auto released = co_await wait_for_port_release(port);
    if (!released) {
        // Clears the wish to run, unlike the failures inside start_inner, which leave it set.
        m_should_run.store(false);
        m_error.set(released.error().display());
        set_status(GatewayStatus::Error);
        co_return released;
    }
    co_return co_await start_inner();
}

shell::asio::awaitable<GatewayResult<void>> GatewayManager::start_inner() {
    const GatewayStatus current = m_status.get();
    // Goes by the stored status alone and does not probe the agent. It counts as success, so a
    // repeated start is harmless to the caller.
    if (current == GatewayStatus::Running) {
        ORVIA_INFO(LOG_TARGET, "[Gateway] Start skipped because agent is already running");
        co_return GatewayResult<void>{};
    }
    // Nothing has begun yet, so this returns success with the status untouched. The later check,
    // after the port choice, returns a failure instead.
    if (EXIT_IN_PROGRESS.load()) {
        ORVIA_INFO(LOG_TARGET, "[Gateway] Start skipped because app exit is already in progress");
        co_return GatewayResult<void>{};
    }
    m_error.set(std::nullopt);
    set_status(GatewayStatus::Starting);
    // May store a new value in m_port; from here on the returned port is the one that counts.
    auto chosen = co_await resolve_start_port();
    if (!chosen) {
        const std::string text = chosen.error().display();
        m_error.set(text);
        ORVIA_ERROR(LOG_TARGET, "[Gateway] Failed to resolve an agent startup port: error={}", text);
        set_status(GatewayStatus::Error);
        co_return fail(chosen.error());
    }
    std::uint16_t port = *chosen;
    ORVIA_INFO(LOG_TARGET, "[Gateway] Starting agent: port={}, current_status={}", port, log_name(current));

    // resolve_start_port returns either a port where our agent already answers or one that was
    // free. This second read tells the two apart, and also catches a process that took the port in
    // between.
    if (auto health = co_await read_health(port)) {
        const auto ppid = health->reported_ppid();
        const auto own = static_cast<std::uint32_t>(::getpid());
        // Passes a copy, because the service name in `health` is still needed for the log line
        // below.
        auto ours = judge_answer(*health, port);
        // Our child when the process holding the socket is, whatever the answer names as parent.
        if (ours && (!ours->handle || process::parent_pid(ours->handle->pid()) == ::getpid())) {
            std::optional<std::uint32_t> adopted;
            if (ours->handle) adopted = m_process.adopt_pid(std::move(*ours->handle), "startup-health");
            ORVIA_INFO(LOG_TARGET,
                       "[Gateway] Reusing healthy agent already listening on port: port={}, service={}, ppid={}, adopted_pid={}",
                       port, optional_text(health->service), optional_text(ppid), optional_text(adopted));
            // For a reused agent the uptime counts from its adoption, not from when the process
            // began.
            m_started_at.set(Clock::now());
            m_error.set(std::nullopt);
            set_status(GatewayStatus::Running);
            reset_supervisor_restart_attempts();
            co_return GatewayResult<void>{};
        }
        if (ours) {
            // This profile's agent that another run of the application left behind: replace it.
            const auto runtime = static_cast<std::uint32_t>(ours->handle->pid());
            // Adoption makes it the tracked process, so stop_inner skips its own health search and
            // its signal goes to this one.
            m_process.adopt_pid(std::move(*ours->handle), "startup-inherited-runtime");
            ORVIA_WARN(LOG_TARGET,
                       "[Gateway] Replacing inherited agent runtime before startup: port={}, runtime_pid={}, runtime_ppid={}, desktop_pid={}",
                       port, optional_text(std::optional<std::uint32_t>(runtime)), optional_text(ppid), own);
            co_await stop_inner();
            auto released = co_await wait_for_port_release(port);
            if (!released) {
                // Reported as a failure, not as an ordinary stop, so the supervisor and the user see it.
                m_error.set(released.error().display());
                set_status(GatewayStatus::Error);
                co_return released;
            }
            // stop_inner has just set Stopped; the start is still under way, so the status goes
            // back.
            set_status(GatewayStatus::Starting);
        } else {
            // Someone else's process answers on the port: leave it alone and use another port.
            auto next = find_available_port(port);
            if (!next) {
                GatewayError error = GatewayError::agent("No available loopback port found near " + std::to_string(port));
                m_error.set(error.display());
                ORVIA_ERROR(LOG_TARGET, "[Gateway] Failed to resolve an agent startup port: error={}", error.display());
                set_status(GatewayStatus::Error);
                co_return fail(std::move(error));
            }
            ORVIA_WARN(LOG_TARGET,
                       "[Gateway] Gateway port is answered by a process that is not this profile's agent; switching startup port: previous_port={}, next_port={}",
                       port, *next);
            // Both copies have to change: `port` drives the launch and the health wait, while
            // inject_env writes m_port into the agent's environment.
            m_port.set(*next);
            port = *next;
        }
    }

    // An exit that began during the port choice: no agent may be started after the final
    // clean-up has run (the launch itself checks again).
    if (EXIT_IN_PROGRESS.load()) {
        ORVIA_INFO(LOG_TARGET, "[Gateway] Agent launch skipped because app exit is in progress: port={}", port);
        co_return fail(GatewayError::agent(std::string(EXIT_CANCELLED_TEXT)));
    }
    const auto launched_at = Clock::now();
    ORVIA_INFO(LOG_TARGET, "[Gateway] Launching agent process: port={}", port);
    if (auto spawned = co_await spawn_process(port); !spawned) {
        // A launch that fails during an app exit is returned to the caller but not recorded as an
        // error, so no Error status is announced.
        if (EXIT_IN_PROGRESS.load()) {
            ORVIA_INFO(LOG_TARGET, "[Gateway] Agent startup was interrupted by app exit: port={}, elapsed_ms={}", port,
                       elapsed_ms(launched_at));
            co_return spawned;
        }
        const std::string text = spawned.error().display();
        m_error.set(text);
        ORVIA_ERROR(LOG_TARGET, "[Gateway] Failed to launch agent process: port={}, elapsed_ms={}, error={}", port,
                    elapsed_ms(launched_at), text);
        set_status(GatewayStatus::Error);
        co_return spawned;
    }
    auto healthy = co_await wait_for_healthy(port);
    if (healthy) {
        // Uptime starts when the agent first answers, not at launch; the time between the two is
        // in the log line as startup_elapsed_ms.
        m_started_at.set(Clock::now());
        m_error.set(std::nullopt);
        set_status(GatewayStatus::Running);
        reset_supervisor_restart_attempts();
        ORVIA_INFO(LOG_TARGET, "[Gateway] Agent started successfully: port={}, startup_elapsed_ms={}", port,
                   elapsed_ms(launched_at));
        co_return GatewayResult<void>{};
    }
    if (EXIT_IN_PROGRESS.load()) {
        ORVIA_INFO(LOG_TARGET, "[Gateway] Agent startup was interrupted by app exit: port={}, elapsed_ms={}", port,
                   elapsed_ms(launched_at));
        co_return healthy;
    }
    const std::string text = healthy.error().display();
    m_error.set(text);
    ORVIA_ERROR(LOG_TARGET, "[Gateway] Agent did not become healthy in time: port={}, elapsed_ms={}, error={}", port,
                elapsed_ms(launched_at), text);
    set_status(GatewayStatus::Error);
    co_return healthy;
}

shell::asio::awaitable<GatewayResult<std::uint16_t>> GatewayManager::resolve_start_port() {
    const std::uint16_t port = m_port.get();
    bool foreign = false;
    // Several probes give an agent that is slow to answer a chance to be recognised before its
    // port is given up. The first reply settles the matter, whoever sent it.
    for (int probe = 1; probe <= m_options.port_probes; ++probe) {
        if (auto health = co_await read_health(port)) {
            if (judge_answer(std::move(*health), port)) co_return port;
            foreign = true;  // another profile's agent or another program: not ours to use
            break;
        }
        // No pause after the last probe: three probes make two pauses.
        if (probe < m_options.port_probes) co_await shell::sleep_for(m_options.port_probe_pause);
    }
    // A foreign reply already proves the port taken, so the bind test is skipped. After silence
    // the bind test decides: a free port is used as it is, and one held by a mute process is left
    // for the next free port.
    if (!foreign && is_port_available(port)) co_return port;
    const auto next = find_available_port(port);
    if (!next)
        co_return fail(GatewayError::agent("No available loopback port found near " + std::to_string(port)));
    if (foreign)
        ORVIA_WARN(LOG_TARGET,
                   "[Gateway] Gateway port is answered by a process that is not this profile's agent; switching "
                   "startup port: previous_port={}, next_port={}",
                   port, *next);
    else
        ORVIA_WARN(LOG_TARGET,
                   "[Gateway] Gateway port is occupied by an unresponsive process; switching startup port: "
                   "previous_port={}, next_port={}",
                   port, *next);
    // Kept for good, not just for this start: snapshots, the agent's environment and the next stop
    // or restart read the port from here.
    m_port.set(*next);
    co_return *next;
}

shell::asio::awaitable<GatewayResult<void>> GatewayManager::wait_for_healthy(std::uint16_t port) {
    for (int attempt = 1; attempt <= m_options.health_attempts; ++attempt) {
        // Tested in each round, so an exit that begins during the wait ends it at the next attempt
        // instead of after the last one.
        if (EXIT_IN_PROGRESS.load()) co_return fail(GatewayError::agent(std::string(EXIT_CANCELLED_TEXT)));
        // Only this profile's agent counts: another's may have taken the port first.
        if (auto own = co_await read_own_health(port)) {
            const AgentHealth* health = &own->health;
            ORVIA_INFO(LOG_TARGET, "[Gateway] Agent health endpoint is ready: attempt={}, service={}, pid={}, ppid={}",
                       attempt, optional_text(health->service), optional_text(health->reported_pid()),
                       optional_text(health->reported_ppid()));
            co_return GatewayResult<void>{};
        }
        // If the process has already ended, its error is returned at once and the remaining
        // attempts are not waited out. The health check comes first, so a valid answer wins over
        // this test.
        if (auto exited = m_process.poll_exit("waiting for the health endpoint"); !exited) co_return exited;
        co_await shell::sleep_for(m_options.health_pause);
    }
    // Reached when the attempts are used up without a reply from this profile's agent; replies
    // from other processes on the port count as none.
    co_return fail(GatewayError::agent("Agent did not respond to /health"));
}

}  // namespace orvia::gateway
