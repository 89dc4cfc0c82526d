/*
 * These tests check an overlay of environment values: set_env and unset_env change what get_env
 * and later children see, while the process's own environ array keeps its content. The child side
 * is observed in two ways, by launching a real shell and reading its output, or by searching the
 * entries of a ChildEnvironment without a launch. The overlay belongs to the process, so what one
 * test publishes or unsets is still in force for a later test in the same run. The last test
 * publishes, reads and launches at the same time.
 */
#include "platform/process/env_lock.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace orvia::process {
namespace {

// Runs /bin/sh -c 'printf %s "$NAME"' with the child environment and returns what it printed.
std::string child_sees(const std::string& name) {
    int pipe_fds[2];
    // Both ends are close-on-exec. The dup2 action gives the shell a standard output without that
    // flag, so only this copy survives the exec.
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // The "-" form without a colon substitutes only for an unset variable, so an empty value
    // prints as nothing and stays distinct from "<unset>". The name is pasted into the script and
    // must be a valid shell identifier.
    const std::string script = "printf %s \"${" + name + "-<unset>}\"";
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    // argv takes pointers to mutable characters, hence a copy with its own terminator instead of
    // c_str().
    std::vector<char> script_text(script.begin(), script.end());
    script_text.push_back('\0');
    char* argv[] = {sh, dash_c, script_text.data(), nullptr};
    pid_t pid = 0;
    // Built right before the launch, so it carries what was published up to here, and named so
    // that it outlives the posix_spawn call that reads envp().
    const ChildEnvironment environment;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environment.envp());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    EXPECT_EQ(rc, 0);
    std::string out;
    char buffer[256];
    // End of file comes only when no write end is left open, so the parent has to close its own
    // copy before this loop.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(pipe_fds[0]);
    // The status is collected after the pipe is drained; the other way round, a child with much
    // output could block on a full pipe while the parent waits for it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

// Matching on the name plus "=" keeps a longer name with the same beginning from matching. For
// "HOME" the entry "HOME=/x" yields "/x", and "HOME=" yields an empty string, not nullopt.
std::optional<std::string> in_child_environment(const std::string& name) {
    const ChildEnvironment environment;
    for (const std::string& entry : environment.entries())
        if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    return std::nullopt;
}

TEST(ProcessEnvironment, PublishedValueReachesReadersAndLaterChildrenNotEnviron) {
    // The later getenv check proves something only if the variable is absent from the start.
    ASSERT_EQ(std::getenv("ORVIA_ENV_TEST"), nullptr);
    ASSERT_TRUE(set_env("ORVIA_ENV_TEST", "http://127.0.0.1:4242").ok());
    EXPECT_EQ(get_env("ORVIA_ENV_TEST"), "http://127.0.0.1:4242");
    EXPECT_EQ(child_sees("ORVIA_ENV_TEST"), "http://127.0.0.1:4242");
    EXPECT_EQ(std::getenv("ORVIA_ENV_TEST"), nullptr) << "the process environment was changed";

    ASSERT_TRUE(set_env("ORVIA_ENV_TEST", "second").ok());
    EXPECT_EQ(child_sees("ORVIA_ENV_TEST"), "second");

    ASSERT_TRUE(unset_env("ORVIA_ENV_TEST").ok());
    EXPECT_EQ(get_env("ORVIA_ENV_TEST"), std::nullopt);
    EXPECT_EQ(child_sees("ORVIA_ENV_TEST"), "<unset>");

    // A variable of the process environment is overridden and removed for children only.
    ASSERT_NE(std::getenv("HOME"), nullptr);
    // Copied, because getenv returns a pointer into the environment and the content is compared
    // again at the end.
    const std::string home = std::getenv("HOME");
    ASSERT_TRUE(set_env("HOME", "/elsewhere").ok());
    EXPECT_EQ(get_env("HOME"), "/elsewhere");
    EXPECT_EQ(child_sees("HOME"), "/elsewhere");
    ASSERT_TRUE(unset_env("HOME").ok());
    // Unsetting hides the inherited value from children; it does not merely drop the override and
    // let the old value show through.
    EXPECT_EQ(child_sees("HOME"), "<unset>");
    EXPECT_EQ(std::getenv("HOME"), home);
    // Publishes the original value again, so that children launched later find HOME.
    ASSERT_TRUE(set_env("HOME", home).ok());
}

TEST(ProcessEnvironment, RefusesWhatTheCInterfaceWouldMangle) {
    struct Case {
        std::string name;
        std::string value;
        std::string error;
    };
    // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
    // end after its first character.
    const Case cases[] = {
        {"", "x", "environment variable name is empty"},
        {"A=B", "x", "environment variable name contains \"=\": A=B"},
        {std::string("A\0B", 3), "x", "environment variable name contains a NUL byte"},
        {"ORVIA_ENV_NUL", std::string("a\0b", 3), "environment variable value for ORVIA_ENV_NUL contains a NUL byte"},
    };
    for (const auto& c : cases) {
        auto result = set_env(c.name, c.value);
        ASSERT_FALSE(result.ok()) << c.error;
        EXPECT_EQ(result.error().message, c.error);
    }
    // "A=B" and "A\0B" cut at the bad character would both be stored as "A", so its absence shows
    // that a refused call published nothing.
    EXPECT_EQ(get_env("A"), std::nullopt);
    EXPECT_EQ(get_env("ORVIA_ENV_NUL"), std::nullopt);
    EXPECT_FALSE(unset_env("A=B").ok());
}

// Relative folder values would make a child (xdg-mime) write into its working folder.
TEST(ProcessEnvironment, ChildrenGetNoRelativeXdgFolders) {
    // A child_gets of nullopt means that the variable is missing from the child environment, not
    // that it is empty.
    struct Case {
        const char* name;
        const char* value;
        std::optional<std::string> child_gets;
    };
    // A single folder passes only if absolute. The two _DIRS lists are filtered item by item, so
    // "/usr/local/share:share:/usr/share" loses "share", and "etc:./xdg" has nothing left and is
    // dropped whole.
    const Case cases[] = {
        {"XDG_CONFIG_HOME", "relative/config", std::nullopt},
        {"XDG_DATA_HOME", "./data", std::nullopt},
        {"XDG_CACHE_HOME", "", std::nullopt},
        {"XDG_STATE_HOME", "/home/u/.local/state", "/home/u/.local/state"},
        {"XDG_RUNTIME_DIR", "run", std::nullopt},
        {"XDG_DOWNLOAD_DIR", "/home/u/Downloads", "/home/u/Downloads"},
        {"XDG_DATA_DIRS", "/usr/local/share:share:/usr/share", "/usr/local/share:/usr/share"},
        {"XDG_CONFIG_DIRS", "etc:./xdg", std::nullopt},
        {"XDG_CURRENT_DESKTOP", "GNOME", "GNOME"},  // not a folder
        {"XDG_SESSION_TYPE", "x11", "x11"},
    };
    // Once from the process environment (as set before any thread), once through the overlay.
    for (const Case& c : cases) {
        // A name may appear only once in the table: the unset_env at the end of a round would hide
        // its environ value from children in a later round.
        ASSERT_EQ(::setenv(c.name, c.value, 1), 0);
        EXPECT_EQ(in_child_environment(c.name), c.child_gets) << c.name << "=" << c.value << " in environ";
        // Removed from environ first, so that the second check can get the value from the overlay
        // alone.
        ASSERT_EQ(::unsetenv(c.name), 0);
        ASSERT_TRUE(set_env(c.name, c.value).ok());
        EXPECT_EQ(in_child_environment(c.name), c.child_gets) << c.name << "=" << c.value << " published";
        ASSERT_TRUE(unset_env(c.name).ok());
    }
    ASSERT_TRUE(set_env("XDG_CONFIG_HOME", "relative").ok());
    EXPECT_EQ(child_sees("XDG_CONFIG_HOME"), "<unset>");
    // The filter acts when the child environment is built, not when a value is published, so
    // get_env still returns the relative path.
    EXPECT_EQ(get_env("XDG_CONFIG_HOME"), "relative") << "the process's own readers apply their own rules";
    ASSERT_TRUE(unset_env("XDG_CONFIG_HOME").ok());
}

// The fault this guards: a setenv on one thread while the toolkit's getenv runs on another
// crashed the application. Publishing must leave the process environment alone while C-library
// readers and child launches run, and every child must see a value at least as new as the one
// published before it started.
TEST(ProcessEnvironment, PublishingWhileOthersReadAndLaunch) {
    // The pointer reveals a moved array and the count reveals added entries; neither check covers
    // the other case.
    char** const environ_before = environ;
    const std::size_t count_before = [] {
        std::size_t n = 0;
        while (environ[n]) ++n;
        return n;
    }();
    std::atomic<bool> done{false};
    // -1 means that nothing has been published yet.
    std::atomic<int> published{-1};
    std::thread publisher([&] {
        for (int i = 0; !done.load(); ++i) {
            // Many names: a setenv would have to grow (and move) the environment array.
            ASSERT_TRUE(set_env("ORVIA_ENV_STRESS_" + std::to_string(i % 500), std::string(32, 'x')).ok());
            ASSERT_TRUE(set_env("ORVIA_ENV_STRESS", "value-" + std::to_string(i)).ok());
            // Stored only after set_env has returned, so whoever reads i here knows that "value-i"
            // or a newer one is in place.
            published = i;
        }
    });
    std::vector<std::thread> readers;
    std::atomic<long> reads{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                for (const char* name : {"LANGUAGE", "PATH", "ORVIA_ENV_STRESS_499", "ORVIA_ENV_STRESS"})
                    (void)std::getenv(name);
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (int i = 0; i < 60; ++i) {
        // Read before the launch, which makes it a lower bound: the publisher keeps running, so
        // the child may see a higher number.
        const int before = published.load();
        const std::string seen = child_sees("ORVIA_ENV_STRESS");
        // The child may have printed "<unset>" here, which has no number to parse.
        if (before < 0) continue;
        ASSERT_EQ(seen.rfind("value-", 0), 0u) << seen;
        // Six characters are skipped for "value-", so "value-17" gives 17.
        EXPECT_GE(std::stoi(seen.substr(6)), before) << "a child missed a value published before it started";
    }
    done = true;
    publisher.join();
    for (auto& reader : readers) reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(environ, environ_before) << "the environment array was moved";
    std::size_t count_after = 0;
    while (environ[count_after]) ++count_after;
    EXPECT_EQ(count_after, count_before) << "variables were added to the process environment";
    EXPECT_EQ(std::getenv("ORVIA_ENV_STRESS"), nullptr);
}

}  // namespace
}  // namespace orvia::process
