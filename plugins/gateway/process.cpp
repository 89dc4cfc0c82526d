/*
 * Runs one agent process from launch to clean-up: spawn starts it, gives its output pipes to
 * background pumps and records it; poll_exit and release_tracking empty that record, and the
 * stopping code works from it. Changes to the child, the adopted handle and the tracked PID happen
 * under m_mutex and end with publish_locked, which leaves a copy of the handle for a final
 * clean-up that can't get the mutex. A separate launch gate spans spawn from before the start
 * until the child is recorded, so try_final_target either sees the new child or times out and goes
 * on without it.
 */
#include "plugins/gateway/process.hpp"

#include "plugins/gateway/names.hpp"
#include "plugins/gateway/paths.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/process/lines.hpp"
#include "platform/process/wait.hpp"
#include "platform/shell/runtime.hpp"
#include "platform/text/io_error.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

namespace orvia::gateway {

namespace {

constexpr const char* LOG_TARGET = "gateway::process";

// Makes a second descriptor for the same process, numbered 3 or higher to stay clear of the
// standard streams, and closed on exec so that a launched program doesn't inherit it. The copy
// stays usable after the record drops its own handle. An empty handle or a failed fcntl gives the
// PID paired with descriptor -1.
process::PidFd duplicate(const process::PidFd& handle) {
    const int fd = handle ? ::fcntl(handle.fd(), F_DUPFD_CLOEXEC, 3) : -1;
    return process::PidFd(handle.pid(), process::UniqueFd(fd));
}

// id() is empty once the child has been reaped, so a child that is still recorded but already
// collected gives none here, while pid() keeps its number.
std::optional<std::uint32_t> child_pid(const std::optional<process::Child>& child) {
    if (!child) return std::nullopt;
    if (auto pid = child->id()) return static_cast<std::uint32_t>(*pid);
    return std::nullopt;
}

// The pipes leave the child before it is recorded, so the pumps own them and keep reading after
// release_tracking has given the child away. The shared_ptr lets the closure be copied although
// the descriptor inside is moved out once, into pump_lines.
void start_pumps(process::Child& child) {
    auto& runtime = shell::async_runtime();
    if (auto out = child.take_stdout()) {
        auto pump = [executor = runtime.executor(), fd = std::make_shared<process::UniqueFd>(std::move(out))]() {
            return process::pump_lines(executor, std::move(*fd), [](std::string line) {
                if (!is_ignored_agent_line(line)) ORVIA_INFO("gateway::stdout", "{}", line);
            });
        };
        runtime.spawn(std::move(pump));
    }
    if (auto err = child.take_stderr()) {
        auto pump = [executor = runtime.executor(), fd = std::make_shared<process::UniqueFd>(std::move(err))]() {
            return process::pump_lines(executor, std::move(*fd), [](std::string line) {
                if (!trim_unicode_space(line).empty()) ORVIA_WARN("gateway::stderr", "{}", line);
            });
        };
        runtime.spawn(std::move(pump));
    }
}

// Collects a released (or replaced) child's exit in the background, with no time limit.
void reap_released_process(std::string reason, std::optional<std::uint32_t> pid, process::Child child) {
    auto& runtime = shell::async_runtime();
    // The task owns the child until wait_exit ends, so the caller can forget it at once. A failed
    // wait is logged and not retried.
    auto task = [executor = runtime.executor(), reason = std::move(reason), pid,
                 child = std::make_shared<process::Child>(std::move(child))]() -> shell::asio::awaitable<void> {
        auto status = co_await process::wait_exit(executor, *child);
        if (status)
            ORVIA_INFO(LOG_TARGET, "[Gateway] Reaped released agent process: reason={}, pid={}, exit_status={}", reason,
                       optional_text(pid), status->text());
        else
            ORVIA_WARN(LOG_TARGET, "[Gateway] Failed to reap released agent process: reason={}, pid={}, error={}",
                       reason, optional_text(pid), status.error().message);
    };
    runtime.spawn(std::move(task));
}

}  // namespace

// The marker counts anywhere in the line, so "12:00 [ws] ping" is dropped too. The stderr pump
// doesn't use this filter: it skips blank lines only.
bool is_ignored_agent_line(std::string_view line) {
    const std::string_view trimmed = trim_unicode_space(line);
    return trimmed.empty() || trimmed.find("[ws]") != std::string_view::npos;
}

std::string optional_text(const std::optional<std::uint32_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::string optional_text(const std::optional<std::string>& value) {
    return value ? "Some(\"" + *value + "\")" : "None";
}

// ESRCH means the process was gone before the signal, which is the state wanted, so it is logged
// as information and not as a warning. Nothing is returned and nothing waits: a delivered SIGTERM
// doesn't mean that the process has ended.
void terminate_tracked_process(const process::PidFd& handle, std::string_view stage) {
    const int error = handle.send_signal(SIGTERM);
    const auto pid = handle.pid();
    if (error == 0)
        ORVIA_INFO(LOG_TARGET, "[Gateway] Delivered signal to tracked agent process: stage={}, pid={}, signal={}",
                   stage, pid, SIGTERM);
    else if (error == ESRCH)
        ORVIA_INFO(LOG_TARGET,
                   "[Gateway] Tracked agent process already exited before signal delivery: stage={}, pid={}, signal={}",
                   stage, pid, SIGTERM);
    else
        ORVIA_WARN(LOG_TARGET, "[Gateway] Failed to signal tracked agent process: stage={}, pid={}, signal={}, error={}",
                   stage, pid, SIGTERM, text::io_error_text(error));
}

GatewayResult<void> AgentProcess::spawn(const process::Launch& launch, std::uint16_t port) {
    std::string cwd_name = "unknown";
    // Only the last part of the path is logged: /srv/agent gives "agent", while a path ending in a
    // slash has an empty filename and stays "unknown".
    if (launch.cwd && !launch.cwd->filename().empty()) cwd_name = path_text_lossy(launch.cwd->filename());
    enter_launch();
    // Opens the launch gate exactly once, either by the explicit call below or by the destructor
    // on an early return. Without the flag, the destructor would open it a second time, perhaps
    // while another launch or the final clean-up holds it.
    struct Leave {
        AgentProcess* self;
        bool left = false;
        void operator()() {
            if (!left) self->leave_launch();
            left = true;
        }
        ~Leave() { (*this)(); }
    } leave{this};
    // Checked with the gate held: a launch that waited behind the final clean-up sees the flag
    // here and starts nothing.
    if (EXIT_IN_PROGRESS.load()) {
        ORVIA_INFO(LOG_TARGET, "[Gateway] Agent launch skipped because app exit is in progress: port={}", port);
        return fail(GatewayError::agent("Agent startup cancelled because app exit is in progress"));
    }
    ORVIA_INFO(LOG_TARGET, "[Gateway] Spawning agent process: port={}, cwd_name={}", port, cwd_name);
    auto started = process::Child::spawn(launch);
    if (!started) {
        ORVIA_ERROR(LOG_TARGET, "[Gateway] Failed to spawn agent process: {}", "Can't start Agent");
        return fail(GatewayError::agent("Can't start Agent"));
    }
    process::Child child = std::move(started).value();
    const auto pid = static_cast<std::uint32_t>(child.pid());
    ORVIA_INFO(LOG_TARGET, "[Gateway] Agent process spawned: pid={}", optional_text(pid));
    start_pumps(child);
    if (m_launch_observer) m_launch_observer(child.pid());
    // Copied before the child is moved into the record, because the exit check further down needs
    // a handle after m_mutex is released, when another thread may already have changed m_child.
    process::PidFd handle = duplicate(child.pidfd());
    std::optional<process::Child> previous;
    {
        // The PID and the handle together: the final clean-up never sees one without the other.
        std::lock_guard lock(m_mutex);
        previous = std::exchange(m_child, std::move(child));
        // An adopted handle belongs to the PID being replaced; from here on the child's own pidfd
        // serves.
        m_tracked.reset();
        m_tracked_pid.store(pid);
        publish_locked();
    }
    // The exit's final clean-up may have read the record just before this child was in it.
    if (EXIT_IN_PROGRESS.load()) {
        ORVIA_INFO(LOG_TARGET, "[Gateway] App exit began while the agent was being launched; stopping it: pid={}", pid);
        terminate_tracked_process(handle, "launch-during-exit");
    }
    // The child is recorded now, so the final clean-up needn't wait while the previous one is
    // dealt with.
    leave();
    if (previous) {
        auto status = previous->try_wait();
        // An empty inner value means still running. A previous child that has exited was collected
        // by try_wait itself and needs neither a signal nor a reaper.
        if (status && !*status) {
            // Dropping a live child's handle would leave an agent nobody stops.
            const auto old_pid = static_cast<std::uint32_t>(previous->pid());
            ORVIA_WARN(LOG_TARGET, "[Gateway] Stopping the previous agent process before replacing its handle: pid={}",
                       old_pid);
            terminate_tracked_process(previous->pidfd(), "replaced");
            reap_released_process("replaced", old_pid, std::move(*previous));
        }
    }
    return {};
}

std::optional<std::uint32_t> AgentProcess::adopt_pid(process::PidFd handle, std::string_view reason) {
    const auto pid = static_cast<std::uint32_t>(handle.pid());
    if (pid == 0) return std::nullopt;
    std::uint32_t previous = 0;
    {
        std::lock_guard lock(m_mutex);
        m_tracked = std::make_shared<process::PidFd>(std::move(handle));
        // Handle and PID change under one lock, since current_handle_locked uses the handle only
        // when its PID equals the tracked one. m_child is left alone, and an unreaped child still
        // takes precedence.
        previous = m_tracked_pid.exchange(pid);
        publish_locked();
    }
    // Repeated adoption of the same process refreshes the handle without a log line: 0 to 4242 is
    // logged, 4242 to 4242 is not.
    if (previous == pid) return pid;
    ORVIA_INFO(LOG_TARGET,
               "[Gateway] Adopted healthy agent process for lifecycle cleanup: reason={}, previous_pid={}, pid={}",
               reason, previous, pid);
    return pid;
}

GatewayResult<void> AgentProcess::poll_exit(std::string_view stage) {
    std::lock_guard lock(m_mutex);
    if (!m_child) return {};
    // Read before try_wait, which reaps an exited child and would leave the message below with
    // "None" for the PID.
    const auto pid = child_pid(m_child);
    auto status = m_child->try_wait();
    // A failed poll is no proof of an exit, so the record stays and the caller gets success.
    if (!status) {
        ORVIA_WARN(LOG_TARGET, "[Gateway] Failed to poll the managed process during startup: stage={}, pid={}, error={}",
                   stage, optional_text(pid), status.error().message);
        return {};
    }
    if (!*status) return {};
    const std::string text = "Agent stopped unexpectedly while " + std::string(stage) + " (pid=" + optional_text(pid) +
                             ", exit_status=" + (*status)->text() + ")";
    m_child.reset();
    m_tracked.reset();
    m_tracked_pid.exchange(0);
    publish_locked();
    ORVIA_ERROR(LOG_TARGET, "[Gateway] {}", text);
    return fail(GatewayError::agent(text));
}

void AgentProcess::release_tracking(std::string_view reason) {
    std::optional<process::Child> taken;
    std::optional<std::uint32_t> pid;
    std::uint32_t tracked = 0;
    {
        std::lock_guard lock(m_mutex);
        // The PID is taken before the exchange empties m_child. No signal is sent here: a process
        // that still runs goes on running, and only its exit is collected.
        pid = child_pid(m_child);
        tracked = m_tracked_pid.exchange(0);
        taken = std::exchange(m_child, std::nullopt);
        m_tracked.reset();
        publish_locked();
    }
    ORVIA_INFO(LOG_TARGET, "[Gateway] Released tracked agent process handle: reason={}, child_pid={}, tracked_pid={}",
               reason, optional_text(pid), tracked);
    if (taken) reap_released_process(std::string(reason), pid, std::move(*taken));
}

std::optional<std::uint32_t> AgentProcess::current_pid() {
    {
        std::lock_guard lock(m_mutex);
        if (auto pid = child_pid(m_child)) return pid;
    }
    // Reached for an adopted process, or for a child that is reaped but whose PID is still
    // tracked.
    if (const auto tracked = m_tracked_pid.load(); tracked != 0) return tracked;
    return std::nullopt;
}

std::optional<process::PidFd> AgentProcess::current_handle_locked() {
    // Sources in order of preference: the unreaped child, the adopted handle, then the reaped
    // child's handle. The last two must match the tracked PID; a PID without a matching handle
    // gives none, so the caller has nothing to signal.
    if (m_child && m_child->id()) return duplicate(m_child->pidfd());
    const auto tracked = m_tracked_pid.load();
    if (tracked == 0) return std::nullopt;
    if (m_tracked && static_cast<std::uint32_t>(m_tracked->pid()) == tracked) return duplicate(*m_tracked);
    if (m_child && static_cast<std::uint32_t>(m_child->pid()) == tracked) return duplicate(m_child->pidfd());
    return std::nullopt;
}

void AgentProcess::signal_stop(std::string_view stage) {
    std::optional<process::PidFd> handle;
    {
        std::lock_guard lock(m_mutex);
        // The duplicate lets the signal and its logging happen outside the mutex, even if the
        // record changes meanwhile.
        handle = current_handle_locked();
    }
    if (!handle) {
        ORVIA_INFO("gateway::process", "[Gateway] Signal stop skipped because no PID is tracked");
        return;
    }
    ORVIA_INFO(LOG_TARGET, "[Gateway] Sending termination signal to tracked agent process: stage={}, pid={}", stage,
               handle->pid());
    terminate_tracked_process(*handle, stage);
}

std::optional<process::PidFd> AgentProcess::try_current_handle() {
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return current_handle_locked();
}

std::optional<std::uint32_t> AgentProcess::managed_child_pid() {
    std::lock_guard lock(m_mutex);
    return child_pid(m_child);
}

std::optional<process::PidFd> AgentProcess::child_handle_for(pid_t pid, bool may_wait) {
    std::unique_lock lock(m_mutex, std::defer_lock);
    if (may_wait) lock.lock();
    else if (!lock.try_lock()) return std::nullopt;
    // An empty id() compares unequal to every PID, so this one test also rejects a reaped child.
    if (!m_child || m_child->id() != pid) return std::nullopt;
    return duplicate(m_child->pidfd());
}

void AgentProcess::publish_locked() {
    std::shared_ptr<const process::PidFd> handle;
    if (auto current = current_handle_locked()) handle = std::make_shared<const process::PidFd>(std::move(*current));
    // Lock order is m_mutex first, then m_published_mutex. The duplicate is made before this lock,
    // which keeps the wait short for a final clean-up reading m_published. With nothing tracked, a
    // null pointer replaces the old handle.
    std::lock_guard lock(m_published_mutex);
    m_published = std::move(handle);
}

void AgentProcess::enter_launch() {
    std::unique_lock lock(m_launch_mutex);
    // The gate is a flag and not a held mutex, so that waiters can use a deadline, as
    // enter_launch_within does. The predicate also covers spurious wake-ups.
    m_launch_changed.wait(lock, [&] { return !m_launching; });
    m_launching = true;
}

bool AgentProcess::enter_launch_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_launch_mutex);
    if (!m_launch_changed.wait_for(lock, limit, [&] { return !m_launching; })) return false;
    m_launching = true;
    return true;
}

void AgentProcess::leave_launch() {
    {
        std::lock_guard lock(m_launch_mutex);
        m_launching = false;
    }
    m_launch_changed.notify_all();
}

AgentProcess::FinalTarget AgentProcess::try_final_target() {
    FinalTarget target;
    // EXIT_IN_PROGRESS is set by now: a launch under way either starts nothing or stops its own
    // child once recorded; waiting for it briefly lets this clean-up see that child as well.
    const bool gate = enter_launch_within(FINAL_LAUNCH_WAIT);
    if (!gate)
        ORVIA_WARN(LOG_TARGET, "[Gateway] An agent launch is still under way after {} ms; final cleanup goes on without it",
                   FINAL_LAUNCH_WAIT.count());
    {
        std::unique_lock lock(m_mutex, std::try_to_lock);
        target.lock_acquired = lock.owns_lock();
        // The PID is atomic, so it can be read even when the mutex is busy; child_pid and handle
        // then stay empty.
        target.tracked_pid = m_tracked_pid.load();
        if (target.lock_acquired) {
            target.child_pid = child_pid(m_child);
            target.handle = current_handle_locked();
        }
    }
    // With the mutex taken and child 4242 unreaped, 4242 is selected; otherwise the tracked PID
    // is, and 0 means there is nothing to stop.
    const std::uint32_t selected = target.child_pid.value_or(target.tracked_pid);
    if (!target.handle && selected != 0) {
        // The record is busy: the handle published with the PID (a PID alone is never signalled).
        std::shared_ptr<const process::PidFd> published;
        {
            std::lock_guard lock(m_published_mutex);
            published = m_published;
        }
        // The PID and the published handle are read at different moments. If a launch has stored
        // 4300 while 4242 is still published, the mismatch leaves the target without a handle
        // rather than aiming at the wrong process.
        if (published && static_cast<std::uint32_t>(published->pid()) == selected) target.handle = duplicate(*published);
    }
    // Only a gate entered here may be opened; after a timeout it still belongs to the launch under
    // way.
    if (gate) leave_launch();
    return target;
}

}  // namespace orvia::gateway
