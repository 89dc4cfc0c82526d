/*
 * Stops the agent while the application exits, in two stages. shutdown_gateway spawns
 * agent_shutdown_task, which starts the watchdog, awaits the manager's stop and then asks the
 * application to exit; the watchdog makes the same request after its delay and can end the process
 * if the main loop does not close. The final stage, cleanup_on_exit, is synchronous: it sends a
 * raw HTTP exit request to the port, then signals the tracked process. The stages share
 * EXIT_IN_PROGRESS, which the final hooks also set, so that no new background shutdown starts
 * after them.
 */
#include "plugins/gateway/exit.hpp"

#include "libs/log-setup/log.hpp"
#include "plugins/gateway/manager.hpp"
#include "plugins/gateway/names.hpp"
#include "platform/fs/descriptor.hpp"
#include "platform/text/io_error.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orvia::gateway {

// shutdown_watchdog reads these when it runs, the grace only after the delay has passed, so a
// change made in between still counts for the grace.
std::chrono::milliseconds shutdown_watchdog_delay = SHUTDOWN_WATCHDOG_DELAY;
std::chrono::milliseconds forced_exit_grace = FORCED_EXIT_GRACE;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot distort the logged
// durations.
long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::string optional_number(const std::optional<std::uint64_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// A connected socket to 127.0.0.1:port within `limit`, or the errno of the failure.
Result<files::Descriptor, int> connect_within(std::uint16_t port, std::chrono::milliseconds limit) {
    // Non-blocking from the start, so that connect() returns at once and poll() can bound the
    // wait; close-on-exec keeps the socket out of programs started meanwhile.
    files::Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return fail(errno);
    const int fd = socket.get();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto give_up = [](int error) -> Result<files::Descriptor, int> { return fail(error); };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; any other error is already
        // the final outcome.
        if (errno != EINPROGRESS) return give_up(errno);
        pollfd waiting{fd, POLLOUT, 0};
        int ready;
        do ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
        while (ready < 0 && errno == EINTR);
        if (ready < 0) return give_up(errno);
        // A poll that runs out of time returns 0 and sets no errno, so ETIMEDOUT is supplied here.
        if (ready == 0) return give_up(ETIMEDOUT);
        int error = 0;
        socklen_t size = sizeof error;
        // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for a connection,
        // or for example ECONNREFUSED when nothing listens on the port.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return give_up(errno);
        if (error != 0) return give_up(error);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return socket;
}

// Splits the limit into whole seconds and microseconds: 150 ms becomes 0 s and 150000 us, 1500 ms
// becomes 1 s and 500000 us. A limit of 0 would mean no time-out at all to the kernel.
void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
    timeval value{};
    value.tv_sec = limit.count() / 1000;
    value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    static_cast<void>(::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value));
}

// Sends the whole request; the errno of a failed send. A socket's own loop: send() with
// MSG_NOSIGNAL, where write() would raise SIGPIPE on a peer that has gone.
Result<void, int> send_all(int fd, std::string_view bytes) {
    // send() may take only part of the bytes, so the loop goes on from `sent`; after EINTR the
    // same range is offered again.
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

// Waits for at most one byte, which is enough to tell a reply from a closed connection or silence.
// The result is only text for the log.
std::string read_outcome(int fd) {
    char byte;
    ssize_t n;
    do n = ::recv(fd, &byte, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n == 0) return "connection-closed";
    if (n > 0) return fmt::format("response-bytes={}", n);
    // An expired SO_RCVTIMEO is reported as EAGAIN or EWOULDBLOCK, so these mean that the wait ran
    // out, not that the socket is non-blocking.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return "response-wait-timeout";
    return "read-error=" + text::io_error_text(errno);
}

// Connects, writes and waits for a first byte, with 150, 150 and 100 ms for these steps by
// default. Failures are logged and not returned, so the caller goes on to the termination signal
// either way.
void raw_exit_request(std::uint16_t port, const FinalCleanupTimeouts& timeouts) {
    const auto t0 = Clock::now();
    ORVIA_INFO("gateway::manager",
               "[Gateway] Sending synchronous HTTP exit request during final cleanup: port={}, connect_timeout_ms={}, "
               "write_timeout_ms={}, response_wait_ms={}",
               port, timeouts.connect.count(), timeouts.write.count(), timeouts.response_wait.count());
    auto connected = connect_within(port, timeouts.connect);
    if (!connected) {
        ORVIA_INFO("gateway::manager",
                   "[Gateway] Synchronous HTTP exit connection failed during final cleanup: port={}, elapsed_ms={}, "
                   "error={}",
                   port, elapsed_ms(t0), text::io_error_text(connected.error()));
        return;
    }
    const files::Descriptor socket = std::move(connected).value();
    const int fd = socket.get();
    // Send and receive time-outs act only on blocking calls, which is why connect_within clears
    // O_NONBLOCK before it hands the socket over.
    set_timeout(fd, SO_SNDTIMEO, timeouts.write);
    set_timeout(fd, SO_RCVTIMEO, timeouts.response_wait);
    if (auto written = send_all(fd, final_exit_request(port)); !written) {
        ORVIA_INFO("gateway::manager",
                   "[Gateway] Synchronous HTTP exit write failed during final cleanup; agent may already be exiting: "
                   "port={}, elapsed_ms={}, error={}",
                   port, elapsed_ms(t0), text::io_error_text(written.error()));
    } else {
        const std::string outcome = read_outcome(fd);
        ORVIA_INFO("gateway::manager",
                   "[Gateway] Sent synchronous HTTP exit request during final cleanup: port={}, wait_ms={}, result={}, "
                   "elapsed_ms={}",
                   port, timeouts.response_wait.count(), outcome, elapsed_ms(t0));
    }
}

// The watchdog's last resort. The loop closes its job queue once the final exit's hooks are
// done; a queue still open after the grace, with no final exit begun, means the loop never took
// the request up, so the process ends here, with the code it was asked for, after its logs are
// out. An exit whose hooks run is given FINAL_HOOKS_GRACE from their start.
void end_process_unless_loop_ends(const shell::AppHandle& app, int code, std::chrono::milliseconds grace) {
    auto& main = app.main_thread();
    // True once the job queue has closed, which means that the loop got through its final exit and
    // there is nothing left to force.
    if (main.wait_closed(grace)) return;
    if (const auto begun = main.final_exit_begun_at()) {
        // The hooks' allowance counts from their start, not from now. If they began 1.5 s into a 2
        // s grace, 0.5 s is used when the grace ends and 4.5 s of the 5 s are left.
        const auto left = *begun + FINAL_HOOKS_GRACE - std::chrono::steady_clock::now();
        // With no time left the queue is only looked at once; otherwise this waits for the
        // remainder.
        if (left <= left.zero() ? main.closed() : main.wait_closed(left)) return;
        ORVIA_ERROR("gateway",
                    "[Gateway] The final exit's hooks did not finish in time; ending the process: code={}, "
                    "hooks_grace_ms={}",
                    code, FINAL_HOOKS_GRACE.count());
    } else {
        ORVIA_ERROR("gateway",
                    "[Gateway] App exit did not finish after the forced request; ending the process: code={}, "
                    "grace_ms={}",
                    code, grace.count());
    }
    // No final exit event will run either: the agent gets its last request and signal here.
    cleanup_gateway_on_exit(app);
    // _exit() runs no exit handlers and flushes no stdio buffers, so pending output has to be
    // written out first.
    std::fflush(nullptr);
    ::_exit(code);
}

// Signals the agent without waiting for it. When the child's lock cannot be had, the separately
// tracked PID stands in for the child's own.
void cleanup_process_on_exit(AgentProcess& process) {
    auto target = process.try_final_target();
    if (!target.lock_acquired)
        ORVIA_WARN("gateway::process", "[Gateway] Could not lock managed child during final cleanup; using tracked PID");
    // With no child PID and a tracked PID of 4321 this selects 4321. The number serves the zero
    // check and the logs; the signal itself goes through target.handle.
    const std::uint32_t selected = target.child_pid.value_or(target.tracked_pid);
    ORVIA_INFO("gateway::process",
               "[Gateway] Final process cleanup target resolved: child_lock_acquired={}, child_pid={}, tracked_pid={}, "
               "selected_pid={}",
               target.lock_acquired, optional_text(target.child_pid), target.tracked_pid, selected);
    // A PID of 0 means that nothing is tracked, and without a handle there is nothing to signal
    // through.
    if (selected == 0 || !target.handle) {
        ORVIA_INFO("gateway::process", "[Gateway] No tracked agent process needs final synchronous cleanup");
        return;
    }
    ORVIA_INFO("gateway::process",
               "[Gateway] Sending final synchronous termination signal; no wait will be performed: pid={}", selected);
    terminate_tracked_process(*target.handle, "final-cleanup");
}

}  // namespace

// The empty line at the end completes the request; without it the server would go on waiting for
// headers. "Connection: close" tells it not to keep the connection open after its reply.
std::string final_exit_request(std::uint16_t port) {
    return fmt::format("GET /orvia-agent/exit HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
}

// The exit request goes out before the signal, so the agent can begin an orderly exit of its own
// first.
void cleanup_on_exit(GatewayManager& manager) {
    std::uint16_t port = FINAL_CLEANUP_DEFAULT_PORT;
    // try_port gives nothing instead of waiting when the port cannot be read at once; the default
    // port is used then.
    if (auto read = manager.try_port()) {
        port = *read;
        ORVIA_INFO("gateway::manager", "[Gateway] Final cleanup resolved gateway port from state: port={}", port);
    } else {
        ORVIA_WARN("gateway::manager",
                   "[Gateway] Final cleanup could not read gateway port; using default: default_port={}, error={}",
                   FINAL_CLEANUP_DEFAULT_PORT, "operation would block");
    }
    // Another profile's agent, or any other program, on the port is not asked to exit.
    if (manager.port_holder(port, false) == GatewayManager::PortHolder::Foreign)
        ORVIA_INFO("gateway::manager",
                   "[Gateway] Skipped the synchronous HTTP exit request during final cleanup: the port is held by a "
                   "process that is not this profile's agent: port={}",
                   port);
    else
        raw_exit_request(port, FinalCleanupTimeouts{});
    // Runs whatever holds the port: the tracked process is signalled even when the HTTP request
    // was skipped or failed.
    cleanup_process_on_exit(manager.process());
}

bool shutdown_gateway(const shell::AppHandle& app) {
    // exchange() sets the flag and reads its old value in one step, so of two simultaneous
    // requests only one sees false and starts the task. Nothing here resets it, so later calls
    // return false too.
    if (EXIT_IN_PROGRESS.exchange(true)) {
        ORVIA_INFO("gateway", "[Gateway] Shutdown is already in progress; current exit request will continue");
        return false;
    }
    ORVIA_INFO("gateway", "[Gateway] Starting agent shutdown before app exit: gateway_state_available={}",
               app.try_state<GatewayManager>() != nullptr);
    // Emitted before the task is spawned, so the announcement precedes the stop. A failed emit is
    // logged and does not hold the shutdown up.
    if (auto emitted = app.emit(events().exit_started, nullptr); !emitted)
        ORVIA_WARN("gateway", "[Gateway] Failed to emit app-exit-started before agent shutdown: {}",
                   emitted.error().message);
    // The handle is captured by value because the task outlives this call and its reference
    // parameter.
    app.runtime().spawn([app]() { return agent_shutdown_task(app); });
    return true;
}

shell::asio::awaitable<void> agent_shutdown_task(shell::AppHandle app) {
    const auto t0 = Clock::now();
    ORVIA_INFO("gateway", "[Gateway] Agent shutdown task started");
    // Spawned before the stop is awaited, so a stop that hangs is covered too. It is not cancelled
    // when the stop succeeds; it sleeps on until the process ends.
    app.runtime().spawn([app]() { return shutdown_watchdog(app); });
    if (auto manager = app.try_state<GatewayManager>()) {
        const GatewayInfo before = manager->snapshot();
        ORVIA_INFO("gateway",
                   "[Gateway] Gateway shutdown snapshot before stop: status={}, port={}, pid={}, uptime_secs={}, "
                   "has_error={}",
                   log_name(before.status), fmt::format("Some({})", before.port), optional_text(before.pid),
                   optional_number(before.uptime_secs), before.error.has_value());
        co_await manager->stop();
        const GatewayInfo after = manager->snapshot();
        ORVIA_INFO("gateway",
                   "[Gateway] Agent stopped before app exit: elapsed_ms={}, final_status={}, final_pid={}, has_error={}",
                   elapsed_ms(t0), log_name(after.status), optional_text(after.pid), after.error.has_value());
    } else {
        ORVIA_WARN("gateway", "[Gateway] Gateway state is unavailable in shutdown task; skipping async agent stop");
    }
    ORVIA_INFO("gateway", "[Gateway] Agent shutdown finished; exiting app");
    // Also reached without a manager, so an exit that was held back is still carried out.
    app.exit(0);
}

shell::asio::awaitable<void> shutdown_watchdog(shell::AppHandle app) {
    co_await shell::sleep_for(shutdown_watchdog_delay);
    ORVIA_WARN("gateway", "[Gateway] App shutdown is still blocked after timeout; forcing exit: timeout_ms={}",
               shutdown_watchdog_delay.count());
    // The same request as the task's own, and code 0 is passed on below, so a forced end of the
    // process reports the code that was asked for.
    app.exit(0);
    // Waited for on the blocking pool: a stuck loop may have stuck runtime workers with it.
    app.runtime().submit_blocking(
        [app, grace = forced_exit_grace] { end_process_unless_loop_ends(app, 0, grace); });
}

void cleanup_gateway_on_exit(const shell::AppHandle& app) {
    // Set before the clean-up, so that an exit request arriving from now on gets false from
    // shutdown_gateway and starts no second stop.
    EXIT_IN_PROGRESS.store(true);
    auto manager = app.try_state<GatewayManager>();
    if (!manager) {
        ORVIA_INFO("gateway", "[Gateway] Gateway state is unavailable during app exit; no agent cleanup is needed");
        return;
    }
    ORVIA_INFO("gateway", "[Gateway] Running final agent cleanup during app exit with synchronous best-effort HTTP exit");
    cleanup_on_exit(*manager);
}

// Can follow cleanup_gateway_on_exit in the same exit, and nothing here checks for that. With the
// agent already gone, a refused connection is merely logged.
void on_plugin_drop(const shell::AppHandle& app) {
    EXIT_IN_PROGRESS.store(true);
    ORVIA_INFO("gateway", "[Gateway] Gateway plugin dropped");
    auto manager = app.try_state<GatewayManager>();
    if (!manager) {
        ORVIA_INFO("gateway", "[Gateway] Gateway state is unavailable during plugin drop; no agent cleanup is needed");
        return;
    }
    ORVIA_INFO("gateway", "[Gateway] Running final agent cleanup during gateway plugin drop: exit_in_progress={}",
               EXIT_IN_PROGRESS.load());
    cleanup_on_exit(*manager);
}

void on_app_request_exit(const shell::AppHandle& app) {
    ORVIA_INFO("gateway", "[Gateway] Received the app-request-exit event from the tray");
    // There is no exit request to hold back here, so the result is not needed; the spawned task
    // asks for the exit itself.
    static_cast<void>(shutdown_gateway(app));
}

}  // namespace orvia::gateway
