#include "platform/process/env_lock.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvia::process {
namespace {

// Runs /bin/sh -c 'printf %s "$NAME"' under the launch guard and returns what the child printed.
std::string child_sees(const std::string& name) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    const std::string script = "printf %s \"$" + name + "\"";
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    std::vector<char> script_text(script.begin(), script.end());
    script_text.push_back('\0');
    char* argv[] = {sh, dash_c, script_text.data(), nullptr};
    pid_t pid = 0;
    int rc = 0;
    {
        LaunchGuard guard;
        rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, guard.envp());
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    EXPECT_EQ(rc, 0);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

TEST(EnvLock, SetValueReachesReadersAndChildren) {
    ASSERT_TRUE(set_env("ORVIA_ENV_LOCK_TEST", "http://127.0.0.1:4242").ok());
    EXPECT_EQ(get_env("ORVIA_ENV_LOCK_TEST"), "http://127.0.0.1:4242");
    EXPECT_EQ(child_sees("ORVIA_ENV_LOCK_TEST"), "http://127.0.0.1:4242");

    ASSERT_TRUE(set_env("ORVIA_ENV_LOCK_TEST", "second").ok());
    EXPECT_EQ(child_sees("ORVIA_ENV_LOCK_TEST"), "second");

    ASSERT_TRUE(unset_env("ORVIA_ENV_LOCK_TEST").ok());
    EXPECT_EQ(get_env("ORVIA_ENV_LOCK_TEST"), std::nullopt);
    EXPECT_EQ(child_sees("ORVIA_ENV_LOCK_TEST"), "");
}

TEST(EnvLock, RefusesWhatTheCInterfaceWouldMangle) {
    struct Case {
        std::string name;
        std::string value;
        std::string error;
    };
    const Case cases[] = {
        {"", "x", "environment variable name is empty"},
        {"A=B", "x", "environment variable name contains \"=\": A=B"},
        {std::string("A\0B", 3), "x", "environment variable name contains a NUL byte"},
        {"ORVIA_ENV_LOCK_NUL", std::string("a\0b", 3),
         "environment variable value for ORVIA_ENV_LOCK_NUL contains a NUL byte"},
    };
    for (const auto& c : cases) {
        auto result = set_env(c.name, c.value);
        ASSERT_FALSE(result.ok()) << c.error;
        EXPECT_EQ(result.error().message, c.error);
    }
    EXPECT_EQ(get_env("A"), std::nullopt);
    EXPECT_EQ(get_env("ORVIA_ENV_LOCK_NUL"), std::nullopt);
    EXPECT_FALSE(unset_env("A=B").ok());
}

// Writers that grow the environment while children are launched: every child must see a
// complete value written by some writer, never a torn or missing one.
TEST(EnvLock, WritersAndLaunchersDoNotTear) {
    ASSERT_TRUE(set_env("ORVIA_ENV_LOCK_RACE", "value-0").ok());
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([w, &done] {
            for (int i = 0; !done.load(); ++i) {
                // New names force glibc to reallocate the environment array.
                ASSERT_TRUE(set_env("ORVIA_ENV_LOCK_FILL_" + std::to_string(w) + "_" +
                                        std::to_string(i % 200),
                                    std::string(64, 'x'))
                                .ok());
                ASSERT_TRUE(set_env("ORVIA_ENV_LOCK_RACE", "value-" + std::to_string(i)).ok());
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        const std::string seen = child_sees("ORVIA_ENV_LOCK_RACE");
        ASSERT_EQ(seen.rfind("value-", 0), 0u) << seen;
    }
    done = true;
    for (auto& writer : writers) writer.join();
}

}  // namespace
}  // namespace orvia::process
