#pragma once
// Child processes: the one launcher every part of the application uses.
//
// A child is started with posix_spawn: descriptors 3 and up closed in it, every signal at its
// default disposition, an empty signal mask, the environment from one snapshot (environ plus
// the published overlay, see env_lock.hpp, plus the launch's own variables), optionally its own
// process group or session and working folder. Its exit is watched through a pidfd, and every
// signal goes through that pidfd, so a PID that was reused after the child was reaped is never
// hit. A Child dropped before it was waited for is handed to the reaper thread, which collects
// its exit status: it is never killed and never left a zombie. Nothing in the process may call
// waitpid(-1) or ignore SIGCHLD, or exit statuses would be stolen.
//
//   process::Launch launch{.program = "/usr/bin/xdg-open", .args = {url}};
//   launch.stdin_mode = launch.stdout_mode = launch.stderr_mode = process::Stdio::Null;
//   auto child = ORVIA_TRY(process::Child::spawn(launch));   // error: the system's text
//   child.signal(SIGTERM);                                    // 0, or the errno (ESRCH: gone)

#include "platform/base/result.hpp"
#include "platform/fs/descriptor.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvia::process {

// A descriptor owned by one object; closed when it goes: the program's one owner, from platform/fs.
using UniqueFd = files::Descriptor;

// How a process ended, as waitpid reports it.
class ExitStatus {
public:
    explicit ExitStatus(int wait_status) noexcept : m_status(wait_status) {}
    std::optional<int> code() const noexcept;    // a normal exit
    std::optional<int> signal() const noexcept;  // ended by a signal
    bool core_dumped() const noexcept;
    bool success() const noexcept { return code() == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
    std::string text() const;
    int raw() const noexcept { return m_status; }

private:
    int m_status;
};

// A pidfd: a handle on one process that stays bound to it after it ends, whatever process
// later gets the same PID.
class PidFd {
public:
    PidFd() = default;
    // Fails with the system's text (ESRCH: no such process).
    static Result<PidFd> open(pid_t pid);
    PidFd(pid_t pid, UniqueFd fd) : m_pid(pid), m_fd(std::move(fd)) {}

    pid_t pid() const noexcept { return m_pid; }
    int fd() const noexcept { return m_fd.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(m_fd); }
    // 0 when delivered, else the errno (ESRCH once the process has ended).
    int send_signal(int signal) const noexcept;
    // True once the process has ended (reaped or not).
    bool exited() const noexcept;

private:
    pid_t m_pid = 0;
    UniqueFd m_fd;
};

enum class Stdio { Inherit, Null, Pipe };
enum class ProcessGroup { Same, NewGroup, NewSession };

struct Launch {
    std::string program;            // a path, or a name looked up on PATH when search_path
    std::vector<std::string> args;  // after argument zero (which is `program`)
    std::optional<std::filesystem::path> cwd;
    // Set over the environment snapshot, in this order; a later entry replaces an earlier one.
    std::vector<std::pair<std::string, std::string>> env;
    Stdio stdin_mode = Stdio::Inherit;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    ProcessGroup group = ProcessGroup::Same;
    bool search_path = false;
};

class Child {
public:
    // The error is the system's text of the failure ("No such file or directory (os error 2)").
    static Result<Child> spawn(const Launch& launch);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Not waited for yet: the reaper takes it over; the process is left running.
    ~Child();

    pid_t pid() const noexcept { return m_pidfd.pid(); }
    // The PID until the exit status has been collected, none after.
    std::optional<pid_t> id() const noexcept;
    const PidFd& pidfd() const noexcept { return m_pidfd; }

    // The read ends of piped output; empty when not piped or taken already.
    UniqueFd take_stdout() noexcept { return std::move(m_stdout); }
    UniqueFd take_stderr() noexcept { return std::move(m_stderr); }

    // Without waiting: none while it runs, else its status (kept for later calls).
    Result<std::optional<ExitStatus>> try_wait();
    // Blocks until it has ended.
    Result<ExitStatus> wait();

    // Through the pidfd: 0, or the errno (ESRCH once it has ended).
    int signal(int signal) const noexcept;
    // To its whole process group (a child started with a group of its own); 0 or the errno.
    int signal_group(int signal) const noexcept;

private:
    Child(PidFd pidfd, UniqueFd out, UniqueFd err);
    void hand_to_reaper() noexcept;

    PidFd m_pidfd;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
    std::optional<ExitStatus> m_status;
};

}  // namespace orvia::process
