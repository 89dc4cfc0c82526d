/*
 * Starts a program with posix_spawn and gives the caller a movable handle: a pidfd, the read ends
 * of piped output and, later, the exit status. Child::spawn checks the texts, plans descriptors,
 * signals and process group, spawns, then opens the pidfd. Waiting reaps the child once and stores
 * the status; from then on signals are refused with ESRCH, since the PID may belong to another
 * process. A handle dropped earlier passes a duplicate pidfd to the Reaper, whose thread collects
 * the status.
 */
#include "platform/process/child.hpp"

#include "platform/process/env_lock.hpp"
#include "platform/text/io_error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace orvia::process {
namespace {

// glibc 2.36 declares the pidfd calls without C linkage for C++; the system calls are the same.
int pidfd_open_call(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Collects the exit status of children whose handle was dropped: one thread polling their
// pidfds, woken through a pipe when one is added.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* reaper = new Reaper();  // lives until _exit; its thread never joins
        return *reaper;
    }

    // Takes ownership of pidfd, which run() closes. The entry is queued before the byte is
    // written; the other way round, the thread could wake, find nothing and sleep again with the
    // child unwatched.
    void adopt(pid_t pid, int pidfd) {
        {
            std::lock_guard lock(m_mutex);
            m_added.emplace_back(pid, pidfd);
        }
        const char byte = 1;
        // Only an interrupted write is repeated. A full pipe also ends the loop, and rightly so,
        // as the bytes already in it will wake the thread.
        while (::write(m_wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }

private:
    Reaper() {
        // O_NONBLOCK lets the draining loop in run() end once the pipe is empty instead of
        // blocking there.
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_wake[0] = m_wake[1] = -1;
            return;
        }
        std::thread([this] { run(); }).detach();
    }

    void run() {
        // Used by this thread alone, so poll and waitpid run without the lock and adopt() never
        // waits for them.
        std::vector<std::pair<pid_t, int>> watched;
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                for (auto& entry : m_added) watched.push_back(entry);
                m_added.clear();
            }
            // Slot 0 is the wake pipe, so watched[i] belongs to fds[i + 1].
            std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}};
            for (const auto& [pid, fd] : watched) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) {
                char drain[64];
                while (::read(m_wake[0], drain, sizeof drain) > 0) {
                }
            }
            // Backwards, so that an erase shifts only entries already looked at. Removing index 1
            // of 3 moves the old index 2, while index 0 still matches fds[1].
            for (std::size_t i = watched.size(); i-- > 0;) {
                if (fds[i + 1].revents == 0) continue;
                int status = 0;
                const pid_t got = ::waitpid(watched[i].first, &status, WNOHANG);
                // Zero means not yet reapable, so the entry stays. An error drops it like a
                // success does, as a pidfd that stays readable would make poll return at once each
                // time.
                if (got == 0) continue;
                ::close(watched[i].second);
                watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    std::mutex m_mutex;
    std::vector<std::pair<pid_t, int>> m_added;
    int m_wake[2] = {-1, -1};
};

// Ties both spawn objects to a scope, so each early return in Child::spawn frees them. Copying is
// disabled because two copies would destroy the same contents twice.
class SpawnParts {
public:
    SpawnParts() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnParts() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnParts(const SpawnParts&) = delete;
    SpawnParts& operator=(const SpawnParts&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// The texts are passed on as C strings, which end at the first NUL: "a\0b" would arrive as "a".
Result<void> check_text(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos) return fail(std::string(what) + " contains a NUL byte");
    return {};
}

}  // namespace

std::optional<int> ExitStatus::code() const noexcept {
    if (WIFEXITED(m_status)) return WEXITSTATUS(m_status);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
    if (WIFSIGNALED(m_status)) return WTERMSIG(m_status);
    return std::nullopt;
}

bool ExitStatus::core_dumped() const noexcept { return WIFSIGNALED(m_status) && WCOREDUMP(m_status); }

// A raw status of 768 reads "exit status: 3"; 139 is signal 11 with the core flag and reads
// "signal: 11 (SIGSEGV) (core dumped)". A signal without a known abbreviation is given by number
// only.
std::string ExitStatus::text() const {
    if (auto exit_code = code()) return "exit status: " + std::to_string(*exit_code);
    if (auto number = signal()) {
        const char* name = ::sigabbrev_np(*number);
        std::string out = "signal: " + std::to_string(*number);
        if (name) out += std::string(" (SIG") + name + ")";
        if (core_dumped()) out += " (core dumped)";
        return out;
    }
    return "wait status: " + std::to_string(m_status);
}

Result<PidFd> PidFd::open(pid_t pid) {
    if (pid <= 0) return fail(text::io_error_text(ESRCH));
    const int fd = pidfd_open_call(pid);
    if (fd < 0) return fail(text::io_error_text(errno));
    return PidFd(pid, UniqueFd(fd));
}

// Returns 0 or an errno value. The pidfd stays bound to its process, so a reused PID cannot
// receive the signal.
int PidFd::send_signal(int signal) const noexcept {
    if (!m_fd) return ESRCH;
    if (::syscall(SYS_pidfd_send_signal, m_fd.get(), signal, nullptr, 0) == 0) return 0;
    return errno;
}

// A pidfd becomes readable when its process ends; the zero timeout makes this a mere look, and the
// child still has to be reaped.
bool PidFd::exited() const noexcept {
    if (!m_fd) return true;
    pollfd entry{m_fd.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

Child::Child(PidFd pidfd, UniqueFd out, UniqueFd err)
    : m_pidfd(std::move(pidfd)), m_stdout(std::move(out)), m_stderr(std::move(err)) {}

// Moving from an optional leaves it engaged, so the status is exchanged for an empty one.
Child::Child(Child&& other) noexcept
    : m_pidfd(std::move(other.m_pidfd)),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)),
      m_status(std::exchange(other.m_status, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Must come before the members are overwritten, or the present child's pidfd would be
        // closed with nobody left to reap it.
        hand_to_reaper();
        m_pidfd = std::move(other.m_pidfd);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
        m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
}

Child::~Child() { hand_to_reaper(); }

// Does not end the child; it only passes on the duty to reap it. Nothing is done once a status is
// stored.
void Child::hand_to_reaper() noexcept {
    if (!m_pidfd || m_status) return;
    const pid_t pid = m_pidfd.pid();
    // The duplicate outlives the reset of m_pidfd on the next line, and the minimum of 3 keeps it
    // clear of the standard streams.
    UniqueFd fd(m_pidfd.fd() >= 0 ? ::fcntl(m_pidfd.fd(), F_DUPFD_CLOEXEC, 3) : -1);
    m_pidfd = PidFd();
    if (fd) Reaper::instance().adopt(pid, fd.release());
}

std::optional<pid_t> Child::id() const noexcept {
    if (!m_pidfd || m_status) return std::nullopt;
    return m_pidfd.pid();
}

// Has three outcomes: an error, an empty optional while the child runs, or its status, which later
// calls return from m_status.
Result<std::optional<ExitStatus>> Child::try_wait() {
    if (m_status) return std::optional<ExitStatus>(*m_status);
    if (!m_pidfd) return fail(text::io_error_text(ECHILD));
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(m_pidfd.pid(), &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(text::io_error_text(errno));
    if (got == 0) return std::optional<ExitStatus>();
    m_status.emplace(status);
    return std::optional<ExitStatus>(*m_status);
}

// Blocks without reading the pipes. A child that fills one stops until it is read, so piped output
// has to be drained before or during the wait.
Result<ExitStatus> Child::wait() {
    if (m_status) return *m_status;
    if (!m_pidfd) return fail(text::io_error_text(ECHILD));
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(m_pidfd.pid(), &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(text::io_error_text(errno));
    m_status.emplace(status);
    return *m_status;
}

int Child::signal(int signal) const noexcept {
    if (m_status) return ESRCH;
    return m_pidfd.send_signal(signal);
}

int Child::signal_group(int signal) const noexcept {
    // While the leader is not reaped its PID, and so the group id, cannot be taken by another.
    if (m_status || !m_pidfd) return ESRCH;
    // A negative PID addresses the group of that id, so this needs a child that leads its own
    // group, as NewGroup and NewSession arrange.
    if (::kill(-m_pidfd.pid(), signal) == 0) return 0;
    return errno;
}

Result<Child> Child::spawn(const Launch& launch) {
    if (launch.program.empty()) return fail("no program given");
    ORVIA_TRY(check_text(launch.program, "program"));
    for (const auto& arg : launch.args) ORVIA_TRY(check_text(arg, "argument"));
    if (launch.cwd) ORVIA_TRY(check_text(launch.cwd->native(), "working folder"));

    SpawnParts parts;
    // The parent's write ends close when this function returns; were one left open, a reader would
    // never see end of file.
    UniqueFd out_read, out_write, err_read, err_write;
    auto make_pipe = [](UniqueFd& read_end, UniqueFd& write_end) -> Result<void> {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail(text::io_error_text(errno));
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
        return {};
    };
    // A mode other than Null or Pipe adds no action, so the child inherits that stream.
    auto plan = [&](int target, Stdio mode, const UniqueFd& write_end) {
        if (mode == Stdio::Null)
            posix_spawn_file_actions_addopen(&parts.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (mode == Stdio::Pipe)
            posix_spawn_file_actions_adddup2(&parts.actions, write_end.get(), target);
    };
    if (launch.stdout_mode == Stdio::Pipe) ORVIA_TRY(make_pipe(out_read, out_write));
    if (launch.stderr_mode == Stdio::Pipe) ORVIA_TRY(make_pipe(err_read, err_write));
    // The handle holds no stdin pipe, so Pipe is treated as Null here and the empty UniqueFd is
    // never duplicated.
    plan(0, launch.stdin_mode == Stdio::Pipe ? Stdio::Null : launch.stdin_mode, UniqueFd());
    plan(1, launch.stdout_mode, out_write);
    plan(2, launch.stderr_mode, err_write);
    // Actions run in the order added, so this must follow the duplications; earlier it would close
    // the pipe ends they copy from.
    posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3);
    // The folder changes before the program is executed, so a relative program path with a slash
    // is resolved from launch.cwd.
    if (launch.cwd) posix_spawn_file_actions_addchdir_np(&parts.actions, launch.cwd->c_str());

    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // Ignored and blocked signals survive an exec, so the child would otherwise start with the
    // parent's settings.
    posix_spawnattr_setsigdefault(&parts.attributes, &all);
    posix_spawnattr_setsigmask(&parts.attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (launch.group == ProcessGroup::NewGroup) {
        // Zero makes the child's own PID the group id, which signal_group relies on.
        posix_spawnattr_setpgroup(&parts.attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    } else if (launch.group == ProcessGroup::NewSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&parts.attributes, flags);

    std::vector<char*> argv;
    // The pointers refer to strings owned by launch, which must stay unchanged until the spawn
    // call returns.
    argv.push_back(const_cast<char*>(launch.program.c_str()));
    for (const auto& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int error;
    {
        auto environment = ChildEnvironment::with(launch.env);
        if (!environment) return fail(environment.error());
        error = launch.search_path
                    ? ::posix_spawnp(&pid, launch.program.c_str(), &parts.actions, &parts.attributes, argv.data(),
                                     (*environment)->envp())
                    : ::posix_spawn(&pid, launch.program.c_str(), &parts.actions, &parts.attributes, argv.data(),
                                    (*environment)->envp());
    }
    // posix_spawn returns its error number instead of setting errno.
    if (error != 0) return fail(text::io_error_text(error));
    const int fd = pidfd_open_call(pid);
    if (fd < 0) {
        // Without a pidfd the child could be neither watched nor signalled safely.
        const int open_error = errno;
        ::kill(pid, SIGKILL);
        // The killed child is reaped here because no handle will exist to do it.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(text::io_error_text(open_error));
    }
    return Child(PidFd(pid, UniqueFd(fd)), std::move(out_read), std::move(err_read));
}

}  // namespace orvia::process
