/*
 * Checks the agent periodically and restarts it when it is gone. Each round goes from
 * agent_supervisor_task through reconcile_process_state, which takes the lifecycle lock, to
 * supervise_agent_inner, which weighs the child's exit, the health answer and the tracked PID in
 * that order. A live process is kept even when it doesn't answer; restart runs only after an exit
 * or when nothing is tracked. The attempt counter in the manager limits consecutive restarts and
 * is cleared by a healthy answer or a successful start.
 */
#include "plugins/gateway/supervisor.hpp"

#include "libs/log-setup/log.hpp"
#include "plugins/gateway/manager.hpp"
#include "plugins/gateway/names.hpp"
#include "plugins/gateway/paths.hpp"

#include <signal.h>

#include <cerrno>

namespace orvia::gateway {

namespace {

constexpr const char* LOG_TARGET = "gateway::manager";
constexpr std::string_view EXIT_CHECK_STAGE = "background agent supervisor";
constexpr std::string_view ADOPTION_REASON = "supervisor-health";
constexpr std::string_view RELEASE_REASON = "supervisor-restart-before-start";
constexpr std::string_view REASON_CHILD_EXITED = "Agent stopped unexpectedly";
constexpr std::string_view REASON_EXTERNAL_EXITED = "Agent health check failed after tracked external runtime exited";
constexpr std::string_view REASON_NOTHING_TRACKED = "Agent health check failed and no runtime process is tracked";

// Alive unless the system says the process is gone; a PID of 0 is never signalled.
bool tracked_process_alive(AgentProcess& process) {
    // A handle refers to one particular process, so its answer can't be confused by a reused PID.
    // The PID check below is the fallback when the record is busy or has no handle.
    if (auto handle = process.try_current_handle()) return !handle->exited();
    const std::uint32_t pid = process.tracked_pid();
    // Zero must not reach kill, where it would mean the caller's whole process group. It counts as
    // alive, so a record emptied in the meantime causes no restart in this round.
    if (pid == 0) return true;
    // Signal 0 delivers nothing and only tests for existence; EPERM means that the process exists
    // but may not be signalled by us.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// An agent that answered only after its start had given up ("Agent did not respond to /health")
// is running after all; without this the interface would show "error" until a manual start.
void mark_running(GatewayManager& manager) {
    manager.set_started_at(std::chrono::steady_clock::now());
    manager.set_error(std::nullopt);
    manager.set_status(GatewayStatus::Running);
}

// Makes one restart attempt, with the lifecycle lock held by reconcile_process_state. The two
// early exits clear should_run, which makes later rounds return at once; a failed start leaves the
// flag as it is, so a later round can try again.
shell::asio::awaitable<void> restart(GatewayManager& manager, std::string_view reason) {
    // A missing agent is not a crash to restart from: say why, and wait for the user's Start.
    if (auto agent = resource_binary(manager.app().path(), "agent", "orvia-agent"); !agent) {
        const std::string text = agent.error().display();
        manager.should_run().store(false);
        manager.set_started_at(std::nullopt);
        manager.set_error(text);
        ORVIA_ERROR(LOG_TARGET, "[Gateway] Supervisor will not restart the agent until it is started again: {}", text);
        manager.set_status(GatewayStatus::Error);
        co_return;
    }
    // The counter holds the attempts already made: a stored 2 makes this attempt 3, and a stored
    // value equal to the limit ends the restarts.
    const std::uint32_t attempt = manager.restart_attempts().load() + 1;
    if (attempt > SUPERVISOR_RESTART_LIMIT) {
        const std::string exhausted =
            fmt::format("Agent stopped unexpectedly and automatic restart attempts were exhausted ({}/{})",
                        SUPERVISOR_RESTART_LIMIT, SUPERVISOR_RESTART_LIMIT);
        manager.should_run().store(false);
        manager.set_started_at(std::nullopt);
        manager.set_error(exhausted);
        ORVIA_ERROR(LOG_TARGET, "[Gateway] {}", exhausted);
        // After a failed tenth attempt the status is error already: no event, and get_gateway_info
        // reads the exhaustion text.
        manager.set_status(GatewayStatus::Error);
        co_return;
    }
    // Stored before the start, so an attempt that fails still counts.
    manager.restart_attempts().store(attempt);
    manager.set_started_at(std::nullopt);
    manager.set_error(std::string(reason));
    ORVIA_WARN(LOG_TARGET,
               "[Gateway] Supervisor restarting agent: attempt={}/{}, port={}, reason={}, tracked_pid={}", attempt,
               SUPERVISOR_RESTART_LIMIT, manager.port(), reason, optional_text(manager.process().current_pid()));
    // Comes after the log line above, which reads the PID that this call clears. The old child, if
    // there is one, is collected in the background while the new one starts.
    manager.process().release_tracking(RELEASE_REASON);
    // Before the start sequence, which does nothing while the status says running.
    manager.set_status(GatewayStatus::Starting);
    auto started = co_await manager.start_inner();
    if (started) {
        ORVIA_INFO(LOG_TARGET, "[Gateway] Supervisor restarted agent successfully: attempt={}/{}", attempt,
                   SUPERVISOR_RESTART_LIMIT);
        manager.reset_supervisor_restart_attempts();
        co_return;
    }
    const std::string text = started.error().display();
    // The start's own error replaces the reason for the restart, as the more recent cause.
    manager.set_error(text);
    ORVIA_WARN(LOG_TARGET, "[Gateway] Supervisor restart attempt failed: attempt={}/{}, error={}", attempt,
               SUPERVISOR_RESTART_LIMIT, text);
    manager.set_status(GatewayStatus::Error);
}

}  // namespace

shell::asio::awaitable<void> supervise_agent_inner(GatewayManager& manager) {
    const GatewayStatus status = manager.status();
    if (status == GatewayStatus::Stopped) co_return;
    const std::uint16_t port = manager.port();
    AgentProcess& process = manager.process();
    // poll_exit returns an error only when the child has exited, and has then already emptied the
    // record. The result is kept in a flag because the health request comes before the decision.
    const bool child_exited = !process.poll_exit(EXIT_CHECK_STAGE);
    const std::optional<std::uint32_t> child = child_exited ? std::nullopt : process.managed_child_pid();
    // An answer of another profile's agent, or of any other program, is no answer of ours.
    auto own = co_await manager.read_own_health(port);
    // Copied out so that own->handle can be moved into adopt_pid later while the health data stays
    // usable.
    const std::optional<AgentHealth> health = own ? std::optional<AgentHealth>(own->health) : std::nullopt;

    if (child_exited) co_return co_await restart(manager, REASON_CHILD_EXITED);
    if (child) {
        manager.health_miss_logged().store(false);
        // A busy agent may miss a check, so a live child is left running with its status and
        // attempt counter unchanged.
        if (!health) {
            ORVIA_WARN(LOG_TARGET,
                       "[Gateway] Supervisor health check missed but managed child is still alive; keep process "
                       "running: port={}, pid={}, status={}",
                       port, *child, log_name(status));
            co_return;
        }
        if (auto reported = health->reported_pid(); reported && *reported != *child)
            ORVIA_WARN(LOG_TARGET,
                       "[Gateway] Supervisor health PID differs from managed child; keeping managed child as source "
                       "of truth: child_pid={}, health_pid={}, port={}",
                       *child, *reported, port);
        manager.reset_supervisor_restart_attempts();
        if (status != GatewayStatus::Running) mark_running(manager);
        co_return;
    }
    if (health) {
        manager.health_miss_logged().store(false);
        // Only a process /proc shows to be this profile's agent is adopted (and later signalled).
        if (own->handle) process.adopt_pid(std::move(*own->handle), ADOPTION_REASON);
        manager.reset_supervisor_restart_attempts();
        if (status != GatewayStatus::Running) mark_running(manager);
        co_return;
    }
    // With no unreaped child, this is the adopted PID, or 0 when none is tracked.
    const std::uint32_t tracked = process.current_pid().value_or(0);
    if (tracked == 0) co_return co_await restart(manager, REASON_NOTHING_TRACKED);
    if (tracked_process_alive(process)) {
        // exchange returns the old value, so a series of misses is logged once; a healthy answer
        // or a managed child arms the warning again.
        if (!manager.health_miss_logged().exchange(true))
            ORVIA_WARN(LOG_TARGET,
                       "[Gateway] Supervisor health check missed for a live adopted external runtime; keeping the "
                       "existing endpoint to avoid a split-brain restart: port={}, pid={}",
                       port, tracked);
        co_return;
    }
    co_await restart(manager, REASON_EXTERNAL_EXITED);
}

shell::asio::awaitable<void> reconcile_process_state(GatewayManager& manager) {
    if (EXIT_IN_PROGRESS.load() || !manager.should_run().load()) co_return;
    // Only tried, never waited for: a start or stop under way would make this round's findings
    // stale. The lock is held until the awaited check ends, restart included, so the two can't
    // interleave.
    auto held = manager.lifecycle_lock().try_lock();
    if (!held) {
        ORVIA_DEBUG(LOG_TARGET, "[Gateway] Supervisor skipped because a gateway lifecycle operation is in progress");
        co_return;
    }
    co_await supervise_agent_inner(manager);
}

// The handle is taken by value because the coroutine outlives its caller's arguments. Rounds never
// overlap, and the period is counted from the end of one: with a period of 5 s and a check of 2 s,
// checks begin 7 s apart.
shell::asio::awaitable<void> agent_supervisor_task(shell::AppHandle app) {
    const auto options = app.try_state<SupervisorOptions>();
    const auto period = options ? options->period : SupervisorOptions{}.period;
    for (;;) {
        co_await shell::sleep_for(period);
        // Tested after the sleep, since the exit may have begun during it. The manager is looked
        // up again in each round, and the task ends once it is gone.
        if (EXIT_IN_PROGRESS.load()) co_return;
        auto manager = app.try_state<GatewayManager>();
        if (!manager) co_return;
        co_await reconcile_process_state(*manager);
    }
}

}  // namespace orvia::gateway
