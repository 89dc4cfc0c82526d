/*
 * Checks run_program and end_helpers with real child processes: output and exit status, inherited
 * descriptors, time-outs, a program that does not exist, and ending helpers for good. Where a
 * shell starts a child of its own, it writes that child's pid to a file; the test reads it back
 * and asks ends_within whether the grandchild is gone too. The time limits are well below the
 * sleeps, so waiting for a program to finish by itself fails the test.
 */
#include "platform/shell/plugins/support/spawn.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <string>

namespace orvia::shell::stock {
namespace {

TEST(RunProgram, CollectsOutputAndExitStatus) {
    auto ran = run_program({"sh", "-c", "printf 'one\\ntwo'; exit 7"});
    ASSERT_TRUE(ran.ok()) << ran.error().message;
    EXPECT_EQ(ran->out, "one\ntwo");
    EXPECT_EQ(ran->exit_code, 7);
}

TEST(RunProgram, ChildSeesOnlyTheStandardDescriptors) {
    auto ran = run_program({"sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"});
    ASSERT_TRUE(ran.ok());
    // 0, 1, 2 and the descriptor ls uses to read the folder.
    EXPECT_EQ(ran->out, "0 1 2 3 ");
}

// glibc 2.36 declares pidfd_open without C linkage for C++; the system call is the same.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether `pid` ends within `bound` (a process that is gone or a zombie has ended).
bool ends_within(pid_t pid, std::chrono::milliseconds bound) {
    // A pidfd works for a process that is not our child, which waitpid would reject; the
    // grandchildren here are such processes.
    const int fd = open_pidfd(pid);
    // ESRCH means the process is already gone. Another error proves nothing and counts as still
    // running.
    if (fd < 0) return errno == ESRCH;
    pollfd entry{fd, POLLIN, 0};
    // The descriptor becomes readable when the process ends, so poll returns 1 then and 0 once the
    // bound has passed.
    const bool ended = ::poll(&entry, 1, static_cast<int>(bound.count())) == 1;
    ::close(fd);
    return ended;
}

TEST(RunProgram, TimeOutEndsTheProgramAndWhatItStarted) {
    const auto folder = std::filesystem::path(::testing::TempDir()) / "orvia-run-program";
    std::filesystem::create_directories(folder);
    const std::string pid_file = (folder / "pid").string();
    // A pid left by an earlier run would otherwise be taken for this run's grandchild.
    std::filesystem::remove(pid_file);
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::chrono::milliseconds timeout;
        const char* error;
    };
    // `exec >&-` closes the shell's standard output, so the end of the output comes long before
    // the end of the program; a runner that takes one for the other misses the time-out. In the
    // last case `$0` is pid_file, the first argument after the script.
    const Case cases[] = {
        {"stalled", {"sleep", "20"}, std::chrono::milliseconds(200), "sleep did not finish in time"},
        {"output closed, still running", {"sh", "-c", "exec >&-; sleep 6"}, std::chrono::milliseconds(500),
         "sh did not finish in time"},
        {"output closed, a child of its own running",
         {"sh", "-c", "exec >&-; sleep 30 & echo $! > \"$0\"; wait", pid_file}, std::chrono::milliseconds(500),
         "sh did not finish in time"},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto ran = run_program(c.argv, c.timeout);
        ASSERT_FALSE(ran.ok()) << c.what;
        EXPECT_EQ(ran.error().message, c.error) << c.what;
        // 3 seconds leaves room for a slow machine, yet is shorter than the shortest sleep, 6
        // seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << c.what;
    }
    std::ifstream written(pid_file);
    pid_t grandchild = 0;
    ASSERT_TRUE(written >> grandchild);
    EXPECT_TRUE(ends_within(grandchild, std::chrono::seconds(10))) << "the program's own child outlived the time-out";
}

// What the application's exit does: a helper still running ends at once with what it started,
// and one started afterwards does not run on. In a process of its own, as ending is for good.
TEST(RunProgramDeathTest, EndingHelpersEndsTheRunningOnesAndLaterOnes) {
    // This style runs the test binary anew for the death test instead of only forking, which suits
    // a body that starts threads. The lines before EXPECT_EXIT run again in that process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto folder = std::filesystem::path(::testing::TempDir()) / "orvia-end-helpers";
    std::filesystem::create_directories(folder);
    const std::string pid_file = (folder / "pid").string();
    std::filesystem::remove(pid_file);
    const auto body = [&] {
        std::atomic<bool> done{false};
        std::thread runner([&] {
            // The pid is written to a ".tmp" file and then renamed, so once pid_file exists it
            // holds the complete number.
            auto ran = run_program({"sh", "-c", "sleep 300 & echo $! > \"$0\".tmp; mv \"$0\".tmp \"$0\"; wait",
                                    pid_file});
            // A helper ended by end_helpers counts as a run that worked, with exit code -1, not as
            // an error.
            done = ran.ok() && ran->exit_code == -1;
        });
        while (!std::filesystem::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid_t grandchild = 0;
        std::ifstream(pid_file) >> grandchild;
        const auto started = std::chrono::steady_clock::now();
        end_helpers();
        // `done` is set as the runner's last step, so it is read only after the join.
        runner.join();
        if (!done) ::_exit(1);
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(3)) ::_exit(2);
        if (!ends_within(grandchild, std::chrono::seconds(3))) ::_exit(3);
        auto later = run_program({"sleep", "30"});
        // `started` is still the time before end_helpers, so the 6 seconds cover both parts; a
        // `sleep 30` left to run would exceed them.
        if (!later.ok() || later->exit_code != -1 || std::chrono::steady_clock::now() - started > std::chrono::seconds(6))
            ::_exit(4);
        ::_exit(0);
    };
    // The exit codes 1 to 4 tell which check in the body failed.
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(RunProgram, MissingProgramIsAnError) {
    auto ran = run_program({"orvia-no-such-program"});
    ASSERT_FALSE(ran.ok());
    // A failed start is reported as an error of its own, not as a run with some exit code.
    EXPECT_EQ(ran.error().message, "Failed to start orvia-no-such-program: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvia::shell::stock
