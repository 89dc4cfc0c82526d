// The child-process layer with real children.

#include "platform/process/child.hpp"
#include "platform/process/lines.hpp"
#include "platform/process/proc.hpp"
#include "platform/process/wait.hpp"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace orvia::process {
namespace {

using namespace std::chrono_literals;

// Only standard output is piped; input and errors stay those of the test itself.
Launch shell_script(const std::string& script) {
    Launch launch;
    launch.program = "/bin/sh";
    launch.args = {"-c", script};
    launch.stdout_mode = Stdio::Pipe;
    return launch;
}

// Reads until no process holds the write end any more. Call it before wait(): a child that fills
// the pipe would otherwise block while the test waits for it.
std::string read_all(UniqueFd fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

// The parent takes on an inheritable socket, an ignored signal and a blocked one, then lets the
// child print its own descriptors, signal masks and variable. The parent's state is restored
// before the checks that examine the output.
TEST(Child, StartsWithOnlyStandardDescriptorsDefaultSignalsAndTheLaunchEnvironment) {
    // What the parent holds that a careless spawn would hand on.
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);  // not close-on-exec
    // Descriptors 0 to 2 belong in the child anyway, so a socket there would prove nothing.
    ASSERT_GE(socket_fd, 3);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    // A blocked signal stays blocked across fork and exec, so without a reset SIGTERM would show
    // in the child's SigBlk.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    auto launch = shell_script(
        "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; grep -E '^(SigBlk|SigIgn)' /proc/self/status; "
        "echo \"$ORVIA_CHILD_TEST\"");
    // The same name twice shows that the later entry wins.
    launch.env = {{"ORVIA_CHILD_TEST", "first"}, {"ORVIA_CHILD_TEST", "second"}};
    auto child = Child::spawn(launch);
    ASSERT_TRUE(child) << child.error().message;
    const std::string out = read_all(child->take_stdout());
    ASSERT_TRUE(child->wait());
    pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::close(socket_fd);
    // Signals 32 and 33 are the C library's own; no spawn attribute can name them.
    const auto ignored_at = out.find("SigIgn:\t");
    ASSERT_NE(ignored_at, std::string::npos);
    // Signal n is bit n - 1 of the mask, so signals 32 and 33 are bits 31 and 32, together
    // 0x180000000. The offset 8 skips "SigIgn:" and its tab; the mask is 16 hex digits.
    const auto ignored = std::stoull(out.substr(ignored_at + 8, 16), nullptr, 16) & ~0x180000000ULL;
    EXPECT_EQ(ignored, 0u) << out;
    // Descriptor 3 is the folder that ls itself has open while listing it. A leaked socket would
    // add a further number. The blank before the newline is the last line end, turned into a blank
    // by tr.
    EXPECT_EQ(out.substr(0, ignored_at), "0 1 2 3 \nSigBlk:\t0000000000000000\n");
    // 25 is 8 characters of label, 16 digits and the newline, so this is what echo printed.
    EXPECT_EQ(out.substr(ignored_at + 25), "second\n");
}

TEST(Child, ExitStatusTexts) {
    struct Case {
        const char* script;
        const char* text;
    };
    // In the shell, $$ is its own PID, so the kill lines end the very process that is waited for,
    // and the status reports a signal, not an exit code.
    const Case cases[] = {
        {"exit 0", "exit status: 0"},
        {"exit 1", "exit status: 1"},
        {"kill -9 $$", "signal: 9 (SIGKILL)"},
        {"kill -15 $$", "signal: 15 (SIGTERM)"},
    };
    for (const auto& c : cases) {
        auto child = Child::spawn(shell_script(c.script));
        ASSERT_TRUE(child);
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text(), c.text) << c.script;
        EXPECT_FALSE(child->id()) << "a reaped child has no PID";
    }
}

TEST(Child, RefusedLaunchIsTheSystemsText) {
    Launch launch;
    launch.program = "/nonexistent/orvia-agent";
    auto child = Child::spawn(launch);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message, "No such file or directory (os error 2)");
    // This program is valid, so the second refusal must come from the missing working folder.
    launch.program = "/bin/true";
    launch.cwd = "/nonexistent-folder";
    EXPECT_FALSE(Child::spawn(launch));
}

TEST(Child, DroppedChildKeepsRunningAndIsReaped) {
    pid_t pid = 0;
    {
        // The sleep leaves time for the first check below to find the process still running.
        auto child = Child::spawn(shell_script("sleep 0.3"));
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    EXPECT_EQ(::kill(pid, 0), 0) << "dropping the handle must not end the child";
    // The limit turns a child that is never reaped into a failed check instead of a test that
    // hangs.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    // Signal 0 only asks whether the PID exists, and a zombie still has one. The check therefore
    // passes only once the exit status has been collected, which this test does not do itself.
    EXPECT_NE(::kill(pid, 0), 0) << "the ended child is left a zombie";
}

TEST(Child, WaitsAsynchronouslyThroughThePidfd) {
    boost::asio::io_context io;
    auto child = Child::spawn(shell_script("sleep 0.2; exit 4"));
    ASSERT_TRUE(child);
    std::optional<std::string> text;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> {
            auto status = co_await wait_exit(io.get_executor(), *child);
            text = status ? status->text() : status.error().message;
        },
        [](std::exception_ptr error) { if (error) std::rethrow_exception(error); });
    // Returns when the coroutine has finished and no work is left, so the locals it captured by
    // reference outlive it.
    io.run();
    // `text` stays empty if the coroutine never got its status, and then the comparison fails.
    EXPECT_EQ(text, "exit status: 4");
}

// A sleeper run directly: a shell forks it, and a killed shell would leave it running with our
// output streams (the test's runner then waits for it).
Launch sleeper(const char* seconds) {
    Launch launch;
    launch.program = "/bin/sleep";
    launch.args = {seconds};
    launch.stdout_mode = launch.stderr_mode = Stdio::Null;
    return launch;
}

// As root, the next PID can be chosen (ns_last_pid): a finished child's PID is given to another
// process, and a signal through the old handle must not reach it.
TEST(Child, SignalThroughTheHandleNeverHitsAReusedPid) {
    ASSERT_EQ(::geteuid(), 0u) << "this test needs root to choose the next PID";
    std::optional<Child> first, second;
    PidFd handle;
    pid_t pid = 0;
    // On a busy machine another process may be given the PID first and keep it: then begin again
    // with a new finished child.
    for (int round = 0; round < 20 && !second; ++round) {
        auto ended = Child::spawn(shell_script("exit 0"));
        ASSERT_TRUE(ended);
        pid = ended->pid();
        // A duplicate of the pidfd gives the test a handle that does not depend on the Child.
        // F_DUPFD_CLOEXEC with 3 picks a free number from 3 up and keeps it from being inherited
        // across exec.
        handle = PidFd(pid, UniqueFd(::fcntl(ended->pidfd().fd(), F_DUPFD_CLOEXEC, 3)));
        // Collecting the exit status releases the PID; until then the kernel cannot give it to
        // another process.
        ASSERT_TRUE(ended->wait());
        // The finished Child is kept beyond this round because its own signal() is checked at the
        // end, too.
        first.emplace(std::move(ended).value());
        for (int attempt = 0; attempt < 10 && !second; ++attempt) {
            // The kernel continues from the number after the one written, so pid - 1 makes `pid`
            // the next candidate. The temporary stream is closed at the end of this statement, so
            // the number is written before the spawn.
            std::ofstream("/proc/sys/kernel/ns_last_pid") << (pid - 1);
            auto spawned = Child::spawn(sleeper("30"));
            ASSERT_TRUE(spawned);
            if (spawned->pid() == pid) {
                second.emplace(std::move(spawned).value());
                break;
            }
            // This sleeper got a different PID; it is ended and collected before the next attempt
            // so that none pile up.
            spawned->signal(SIGKILL);
            static_cast<void>(spawned->wait());
            if (::kill(pid, 0) == 0) break;  // taken by another process
        }
    }
    ASSERT_TRUE(second) << "could not get PID " << pid << " again";
    EXPECT_EQ(handle.send_signal(SIGTERM), ESRCH);
    EXPECT_EQ(first->signal(SIGTERM), ESRCH);
    EXPECT_TRUE(handle.exited());
    EXPECT_EQ(::kill(pid, 0), 0);
    // kill with signal 0 would succeed for a zombie as well, so only an empty status here shows
    // that the second process is still running.
    auto still = second->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still) << "the process that got the PID was hit";
    // Without this the sleeper would run on for the rest of its 30 seconds.
    second->signal(SIGKILL);
    static_cast<void>(second->wait());
}

TEST(LineSplitter, CutsLinesAsTheAgentsOutputIsLogged) {
    struct Case {
        std::size_t bound;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // The cases cover a single "\r" removed before "\n", lines split across chunks, empty lines,
    // and the bound. In the last one, eight bytes fill the bound and go out at once, so the
    // newline that follows ends an empty line of its own.
    const Case cases[] = {
        {MAX_LINE_BYTES, {"a\r\nb\r\r\n"}, {"a", "b\r"}},
        {MAX_LINE_BYTES, {"one\ntw", "o\nlast"}, {"one", "two", "last"}},
        {MAX_LINE_BYTES, {"\n\n"}, {"", ""}},
        {8, {std::string(10, 'x') + "\n"}, {"xxxxxxxx", "xx"}},
        {8, {std::string(8, 'x'), "\n"}, {"xxxxxxxx", ""}},
    };
    for (const auto& c : cases) {
        LineSplitter splitter(c.bound);
        std::vector<std::string> got;
        // The line is copied, because the view points into the splitter's buffer, which is cleared
        // after the call.
        const LineSplitter::Sink sink = [&](std::string_view line) { got.emplace_back(line); };
        for (const auto& chunk : c.chunks) splitter.feed(chunk, sink);
        // Delivers "last" in the second case; where the input ended with a newline it adds
        // nothing.
        splitter.finish(sink);
        EXPECT_EQ(got, c.lines) << c.chunks[0];
    }
}

TEST(PumpLines, DecodesLossilyAndDrainsToTheEnd) {
    boost::asio::io_context io;
    // Invalid UTF-8 on one line, a 20 KiB line, then more lines: every one arrives.
    auto child = Child::spawn(shell_script("printf 'ok\\n\\377bad\\n'; head -c 20480 /dev/zero | tr '\\0' 'y'; "
                                           "printf '\\nafter\\n'"));
    ASSERT_TRUE(child);
    std::vector<std::string> lines;
    boost::asio::co_spawn(io, pump_lines(io.get_executor(), child->take_stdout(),
                                         [&](std::string line) { lines.push_back(std::move(line)); }),
                          [](std::exception_ptr error) { if (error) std::rethrow_exception(error); });
    // Draining the pipe comes before wait(), so the child can always finish writing.
    io.run();
    ASSERT_TRUE(child->wait());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "ok");
    // EF BF BD is U+FFFD in UTF-8. The literal is in two parts because b, a and d are hex digits
    // and would otherwise be read as part of the \xBD escape.
    EXPECT_EQ(lines[1], "\xEF\xBF\xBD" "bad");
    // 20480 bytes are more than two pump buffers of 8192, so this line has to be joined from
    // several reads.
    EXPECT_EQ(lines[2], std::string(20480, 'y'));
    EXPECT_EQ(lines[3], "after");
}

TEST(Proc, FactsAboutAProcessHoldingAListener) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one at bind; it is read back from the socket
    // before use.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    const auto port = ntohs(address.sin_port);
    // Having the port is not enough: a socket counts only in the LISTEN state, which the listen
    // call below brings about.
    EXPECT_FALSE(owns_loopback_listener(::getpid(), port)) << "bound but not listening";
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_TRUE(owns_loopback_listener(::getpid(), port));
    EXPECT_EQ(process_uid(::getpid()), ::geteuid());
    EXPECT_EQ(parent_pid(::getpid()), ::getppid());
    EXPECT_EQ(process_executable(::getpid()), std::filesystem::read_symlink("/proc/self/exe"));
    auto child = Child::spawn(sleeper("5"));
    ASSERT_TRUE(child);
    EXPECT_FALSE(owns_loopback_listener(child->pid(), port)) << "the child holds none of our descriptors";
    EXPECT_TRUE(has_loopback_listener(port));
    // The list must be exactly this process, so the running child may not appear in it.
    EXPECT_EQ(loopback_listener_pids(port), std::vector<pid_t>{::getpid()});
    child->signal(SIGKILL);
    static_cast<void>(child->wait());
    ::close(fd);
    // The answer changes as soon as the socket is closed, since the tables are read again for each
    // call.
    EXPECT_FALSE(owns_loopback_listener(::getpid(), port));
    EXPECT_FALSE(has_loopback_listener(port));
    EXPECT_TRUE(loopback_listener_pids(port).empty());
}

// IPv6 listeners that 127.0.0.1 reaches count; one that it does not reach (::1) does not.
TEST(Proc, IPv6ListenersReachedThroughTheIPv4Loopback) {
    struct Case {
        const char* name;
        const char* address;
        bool v6only;
        bool reached;
    };
    const Case cases[] = {
        {"dual-stack any address", "::", false, true},
        {"v4-mapped loopback", "::ffff:127.0.0.1", false, true},
        {"IPv6 loopback", "::1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int v6only = c.v6only ? 1 : 0;
        // Set explicitly in both directions, because the default for new sockets is a system
        // setting.
        ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only), 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        ASSERT_EQ(::inet_pton(AF_INET6, c.address, &address.sin6_addr), 1);
        socklen_t size = sizeof address;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        const auto port = ntohs(address.sin6_port);
        ASSERT_EQ(::listen(fd, 1), 0);
        // For "::1" the socket does listen, but its address is none of those looked for, so all
        // three functions must find nothing.
        EXPECT_EQ(has_loopback_listener(port), c.reached);
        EXPECT_EQ(owns_loopback_listener(::getpid(), port), c.reached);
        EXPECT_EQ(loopback_listener_pids(port), c.reached ? std::vector<pid_t>{::getpid()} : std::vector<pid_t>{});
        ::close(fd);
        // The closed socket must be gone before the next case starts.
        EXPECT_FALSE(has_loopback_listener(port));
    }
}

// The environment a process was started with, by name: exact names only, empty values kept.
TEST(Proc, EnvironmentValueOfAnotherProcess) {
    Launch launch;
    launch.program = "/bin/sleep";
    launch.args = {"5"};
    // ORVIA_HOME is also the beginning of ORVIA_HOME_X, and one value contains "=" itself: names
    // must match in full, and a value starts after the first "=".
    launch.env = {{"ORVIA_HOME", "/home/a/.orvia"}, {"ORVIA_HOME_X", "other"}, {"EMPTY", ""}, {"WITH_EQUALS", "a=b"}};
    auto child = Child::spawn(launch);
    ASSERT_TRUE(child);
    struct Case {
        const char* name;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"ORVIA_HOME", "/home/a/.orvia"}, {"ORVIA_HOME_X", "other"}, {"ORVIA_HOM", std::nullopt},
        {"EMPTY", ""},                   {"WITH_EQUALS", "a=b"},   {"NOT_THERE", std::nullopt},
        {"", std::nullopt},
    };
    // The spawn returns while the exec still lays out the new image; its environment shows then.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Waits for the variable itself to appear, not just for a readable file, for at most 10
    // seconds.
    while (!environment_value(child->pid(), "ORVIA_HOME") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    for (const auto& c : cases) EXPECT_EQ(environment_value(child->pid(), c.name), c.value) << c.name;
    // An environment past the bound names nothing, wherever the name stands in it.
    std::ifstream environ_file("/proc/" + std::to_string(child->pid()) + "/environ", std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
    ASSERT_GT(whole.size(), 1u);
    // A bound equal to the size is still accepted; one byte less refuses the whole environment,
    // even though the variable may stand early in it.
    EXPECT_EQ(environment_value(child->pid(), "ORVIA_HOME", whole.size()), "/home/a/.orvia");
    EXPECT_EQ(environment_value(child->pid(), "ORVIA_HOME", whole.size() - 1), std::nullopt);
    child->signal(SIGKILL);
    static_cast<void>(child->wait());
    // The child has been waited for, so its folder in /proc no longer exists.
    EXPECT_EQ(environment_value(child->pid(), "ORVIA_HOME"), std::nullopt) << "a process that is gone";
    EXPECT_EQ(environment_value(0, "PATH"), std::nullopt);
}

}  // namespace
}  // namespace orvia::process
