// The kernel's inotify limits, reached for real, and named in the texts of a refused watch.

#include "platform/fswatch/watch.hpp"

#include "platform/fs/tests/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace orvia::fswatch::testing {
namespace {

using files::testing::slurp;

// The kernel's per-user instance limit, reached by a user of its own in a child process.
TEST(WatcherLimits, TheInotifyInstanceLimitIsNamedWithItsValue) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        rlimit files{8192, 8192};
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        while (::inotify_init1(IN_CLOEXEC) >= 0) {
        }
        auto started = Watch::create("/tmp", Scope::Tree);
        const std::string text = started ? "started" : started.error().message;
        [[maybe_unused]] auto written = ::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become another user";
    const std::string limit = slurp("/proc/sys/fs/inotify/max_user_instances");
    EXPECT_EQ(text, "Too many open files (os error 24); the inotify instance limit (fs.inotify.max_user_instances " +
                        limit.substr(0, limit.find('\n')) + ") is reached");
}

}  // namespace
}  // namespace orvia::fswatch::testing
