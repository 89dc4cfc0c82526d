#pragma once
// The gateway's record of the agent runtime process: at most one managed child (started here,
// its output captured into the log) and one tracked PID (that child's, or an agent that was
// found running, verified as ours through /proc and adopted). Every signal goes through a pidfd
// held for the tracked process, never through a bare PID that may have been reused.
//
// All operations report through the log; spawn and poll_exit also return a GatewayError. The
// record's mutex is held only for short, non-blocking steps, never across co_await.

#include "plugins/gateway/error.hpp"
#include "platform/process/child.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvia::gateway {

// Lines of the agent's standard output that are not logged: blank ones and "[ws]" chatter.
bool is_ignored_agent_line(std::string_view line);

// "Some(4242)" or "None", as log lines print optional values.
std::string optional_text(const std::optional<std::uint32_t>& value);
std::string optional_text(const std::optional<std::string>& value);  // Some("text")

// How long the final clean-up waits for a launch that is under way.
inline constexpr std::chrono::milliseconds FINAL_LAUNCH_WAIT{100};

// One SIGTERM through the handle; the outcome is logged under the process target.
void terminate_tracked_process(const process::PidFd& handle, std::string_view stage);

class AgentProcess {
public:
    AgentProcess() = default;
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Starts the launch (stdout and stderr piped), starts the two output pumps on the runtime and
    // tracks the child. A previous child that still runs is stopped (SIGTERM) and reaped rather
    // than orphaned. Refused by the system: Agent "Can't start Agent", nothing changed.
    // Launches are serialised with the final exit clean-up: none starts once EXIT_IN_PROGRESS is
    // set, and a child started while the flag was being set is stopped (SIGTERM) as soon as it is
    // recorded, so no agent outlives the application.
    GatewayResult<void> spawn(const process::Launch& launch, std::uint16_t port);
    // Called on the launching thread after a child started and before it is recorded (tests use
    // it to make an exit arrive in that window).
    void set_launch_observer(std::function<void(pid_t)> observer) { m_launch_observer = std::move(observer); }

    // Tracks `handle`'s process (verified by the caller); none for PID 0.
    std::optional<std::uint32_t> adopt_pid(process::PidFd handle, std::string_view reason);

    // Whether the managed child has exited, without waiting. Exited: the record is emptied and
    // the error is "Agent stopped unexpectedly while {stage} (pid=..., exit_status=...)".
    GatewayResult<void> poll_exit(std::string_view stage);

    // Forgets the child and the PID; a background task still collects the child's exit.
    void release_tracking(std::string_view reason);

    // The managed child's PID while it is not reaped, else the tracked PID, else none.
    std::optional<std::uint32_t> current_pid();
    std::uint32_t tracked_pid() const noexcept { return m_tracked_pid.load(); }

    // SIGTERM to the current PID through its pidfd, or the skip line when none is tracked.
    void signal_stop(std::string_view stage);

    // A handle on the current process for code that must never wait (the final exit clean-up):
    // none when the record is busy or nothing is tracked.
    std::optional<process::PidFd> try_current_handle();

    // The managed child's PID while it is not reaped; none when no child is managed.
    std::optional<std::uint32_t> managed_child_pid();
    // A handle on the managed child when it is `pid` and not reaped; `may_wait` false only tries
    // the record's mutex.
    std::optional<process::PidFd> child_handle_for(pid_t pid, bool may_wait = true);

    // What the final exit clean-up signals, found without waiting on the record's mutex: the
    // child's PID when the mutex could be taken, the tracked PID, and a handle on the first of them
    // (one held since the process was recorded, never one opened from the bare PID).
    // A launch under way is waited for, at most FINAL_LAUNCH_WAIT.
    struct FinalTarget {
        bool lock_acquired = false;
        std::optional<std::uint32_t> child_pid;
        std::uint32_t tracked_pid = 0;
        std::optional<process::PidFd> handle;
    };
    FinalTarget try_final_target();

private:
    std::optional<process::PidFd> current_handle_locked();
    // Copies the current handle to m_published; the caller holds m_mutex.
    void publish_locked();
    // The launch gate: held for a whole launch and by the final clean-up, which waits for it with
    // a deadline.
    void enter_launch();
    bool enter_launch_within(std::chrono::milliseconds limit);
    void leave_launch();

    std::mutex m_launch_mutex;
    std::condition_variable m_launch_changed;
    bool m_launching = false;                   // guarded by m_launch_mutex
    std::function<void(pid_t)> m_launch_observer;
    std::mutex m_published_mutex;               // held only to copy m_published
    std::shared_ptr<const process::PidFd> m_published;  // a handle on the current PID
    std::mutex m_mutex;                         // guards m_child and m_tracked, and their PID's store
    std::optional<process::Child> m_child;      // the managed child
    std::shared_ptr<process::PidFd> m_tracked;  // handle of the tracked PID when adopted
    std::atomic<std::uint32_t> m_tracked_pid{0};
};

}  // namespace orvia::gateway
