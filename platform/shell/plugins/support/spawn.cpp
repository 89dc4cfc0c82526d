#include "platform/shell/plugins/support/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
        // Under the environment lock: a setenv elsewhere may move the block while it is copied.
        process::LaunchGuard guard;
        int error = posix_spawnp(&pid, raw[0], &actions, &attributes, raw.data(), guard.envp());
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
    auto pid = setup.spawn(argv);
    ::close(pipe_fds[1]);
    if (!pid) {
        ::close(pipe_fds[0]);
        return fail(fmt::format("Failed to start {}: {}", argv.empty() ? "" : argv[0], pid.error().message));
    }
    ProgramOutput result;
    const auto deadline = Clock::now() + timeout;
    bool timed_out = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd entry{pipe_fds[0], POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.out.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipe_fds[0]);
    if (timed_out) ::kill(*pid, SIGKILL);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return fail(fmt::format("{} did not finish in time", argv[0]));
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace orvia::shell::stock
