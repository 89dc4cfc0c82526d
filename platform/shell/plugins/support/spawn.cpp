#include "platform/shell/plugins/support/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform/process/env_lock.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::shell::stock {
namespace {

using Clock = std::chrono::steady_clock;

// glibc 2.36 declares pidfd_open without C linkage for C++; the system call is the same.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        sigset_t all;
        sigfillset(&all);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    Result<pid_t> spawn(const std::vector<std::string>& argv) {
        if (argv.empty()) return fail("no program given");
        for (const std::string& arg : argv)
            if (arg.find('\0') != std::string::npos) return fail("argument contains a NUL byte");
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_setflags(&attributes, flags);
        std::vector<char*> raw;
        for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
        raw.push_back(nullptr);
        pid_t pid = -1;
        const process::ChildEnvironment environment;
        int error = posix_spawnp(&pid, raw[0], &actions, &attributes, raw.data(), environment.envp());
        if (error != 0) return fail(text::io_error_text(error));
        return pid;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    short flags = 0;
};

}  // namespace

Result<pid_t> spawn_detached(const std::vector<std::string>& argv) {
    SpawnSetup setup;
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    setup.flags |= POSIX_SPAWN_SETSID;
    return setup.spawn(argv);
}

Result<ProgramOutput> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(text::io_error_text(errno));
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // A group of its own, so that a time-out also ends what the program started.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    setup.flags |= POSIX_SPAWN_SETPGROUP;
    auto pid = setup.spawn(argv);
    ::close(pipe_fds[1]);
    if (!pid) {
        ::close(pipe_fds[0]);
        return fail(fmt::format("Failed to start {}: {}", argv.empty() ? "" : argv[0], pid.error().message));
    }
    const auto end_group = [&] {
        ::kill(-*pid, SIGKILL);
        while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    };
    // The end of the output is not the end of the program: it may close its output and go on.
    const int child_fd = open_pidfd(*pid);
    if (child_fd < 0) {
        const int error = errno;
        ::close(pipe_fds[0]);
        end_group();
        return fail(fmt::format("Failed to watch {}: {}", argv[0], text::io_error_text(error)));
    }
    ProgramOutput result;
    const auto deadline = Clock::now() + timeout;
    bool output_open = true;
    bool exited = false;
    bool timed_out = false;
    while (output_open || !exited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd entries[2];
        nfds_t count = 0;
        if (output_open) entries[count++] = {pipe_fds[0], POLLIN, 0};
        const nfds_t child_slot = count;
        if (!exited) entries[count++] = {child_fd, POLLIN, 0};
        const int ready = ::poll(entries, count, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            timed_out = true;  // nothing left to wait with: end it as at the time-out
            break;
        }
        if (ready <= 0) continue;
        if (!exited && entries[child_slot].revents != 0) exited = true;
        if (output_open && entries[0].revents != 0) {
            char buffer[4096];
            const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (got > 0)
                result.out.append(buffer, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                output_open = false;
        }
    }
    ::close(pipe_fds[0]);
    ::close(child_fd);
    if (timed_out) {
        end_group();
        return fail(fmt::format("{} did not finish in time", argv[0]));
    }
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace orvia::shell::stock
