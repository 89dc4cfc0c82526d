/*
 * Runs the launch agent functions against real files: the exact text that enable writes, removal,
 * the reading of entries in other states, and the wording of errors. Each test makes its agent
 * inside its own TempFolder, so the user's real autostart folder is not involved. The first test
 * also runs desktop-file-validate, so that program has to be installed for it to pass. The last
 * one reads on a second thread, because a regression there would block rather than return.
 */
#include "platform/shell/plugins/autostart/launch_agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shell/plugins/support/spawn.hpp"
#include "platform/shell/plugins/support/tests/temp_folder.hpp"

namespace orvia::shell::autostart {
namespace {

using stock::testing::slurp;
using stock::testing::TempFolder;

TEST(LaunchAgent, EnableWritesAValidAutostartEntryAndDisableRemovesIt) {
    TempFolder temp;
    const LaunchAgent agent{autostart_file(temp / "config", "app.orvia"), "Talvoro", {"/opt/Talvoro App/orvia"}};
    EXPECT_EQ(agent.file, temp.path() / "config" / "autostart" / "app.orvia.desktop");
    // Nothing has been written yet, and a missing file must read as off, not as an error.
    EXPECT_FALSE(is_enabled(agent).value());

    // Neither "config" nor "autostart" has been made by the test, so enable has to create the
    // folders itself.
    ASSERT_TRUE(enable(agent).ok());
    EXPECT_TRUE(is_enabled(agent).value());
    // The program path contains a space, so the expected Exec value is quoted; unquoted, it would
    // read as the program "/opt/Talvoro" with an argument.
    EXPECT_EQ(slurp(agent.file),
              "[Desktop Entry]\nType=Application\nName=Talvoro\nExec=\"/opt/Talvoro App/orvia\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    auto validated = stock::run_program({"desktop-file-validate", agent.file.string()});
    ASSERT_TRUE(validated.ok()) << validated.error().message;
    EXPECT_EQ(validated->exit_code, 0) << validated->out;

    ASSERT_TRUE(disable(agent).ok());
    EXPECT_FALSE(is_enabled(agent).value());
    EXPECT_TRUE(disable(agent).ok());  // already off: still success
}

TEST(LaunchAgent, DisableReportsARealFailure) {
    TempFolder temp;
    // With a plain file as the parent, removal fails with "Not a directory" (20) instead of "No
    // such file" (2). Only the latter may count as already off.
    stock::testing::spill(temp / "autostart", "a file where the folder should be");
    const LaunchAgent agent{autostart_file(temp.path(), "app.orvia"), "Talvoro", {"/o"}};
    auto disabled = disable(agent);
    ASSERT_FALSE(disabled.ok());
    EXPECT_EQ(disabled.error().message, "Failed to remove " + agent.file.string() + ": Not a directory (os error 20)");
    EXPECT_FALSE(enable(agent).ok());
}

// Entries written by the user or the desktop's settings are read as the XDG autostart
// convention reads them: Hidden=true and X-GNOME-Autostart-enabled=false turn autostart off.
TEST(LaunchAgent, IsEnabledReadsTheEntry) {
    struct Case {
        const char* name;
        std::string lines;  // after "[Desktop Entry]\nType=Application\nExec=/o\n"
        bool enabled;
    };
    // Keys count only inside [Desktop Entry]: the same two lines under [Desktop Action x] change
    // nothing, while returning to [Desktop Entry] makes Hidden count again. Only a real boolean
    // switches autostart off, so "yes" leaves it on.
    const Case cases[] = {
        {"plain entry", "", true},
        {"enabled by the desktop", "X-GNOME-Autostart-enabled=true\n", true},
        {"switched off by the desktop", "X-GNOME-Autostart-enabled=false\n", false},
        {"hidden", "Hidden=true\n", false},
        {"hidden with spaces and CRLF", "Hidden = true\r\n", false},
        {"not hidden", "Hidden=false\n", true},
        {"hidden in another group", "[Desktop Action x]\nHidden=true\nX-GNOME-Autostart-enabled=false\n", true},
        {"hidden after another group", "[Desktop Action x]\nName=x\n[Desktop Entry]\nHidden=true\n", false},
        {"a value that is not a boolean", "Hidden=yes\n", true},
    };
    TempFolder temp;
    const LaunchAgent agent{autostart_file(temp.path(), "app.orvia"), "Talvoro", {"/o"}};
    std::filesystem::create_directories(agent.file.parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stock::testing::spill(agent.file, "[Desktop Entry]\nType=Application\nExec=/o\n" + c.lines);
        auto enabled = is_enabled(agent);
        ASSERT_TRUE(enabled.ok()) << enabled.error().message;
        EXPECT_EQ(*enabled, c.enabled);
    }

    // 65537 bytes, one more than the limit, so this also pins the boundary's upper side.
    stock::testing::spill(agent.file, std::string(MAX_ENTRY_BYTES + 1, '#'));
    auto oversized = is_enabled(agent);
    ASSERT_FALSE(oversized.ok());
    EXPECT_EQ(oversized.error().message, "Failed to read " + agent.file.string() + ": larger than 65536 bytes");
    std::filesystem::remove(agent.file);
    // A folder under the entry's name must give an error too, not pass for a missing file and read
    // as off.
    std::filesystem::create_directory(agent.file);
    auto folder = is_enabled(agent);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message, "Failed to read " + agent.file.string() + ": Is a directory (os error 21)");
}

// The entry is read on the main thread: a FIFO in its place (nobody writing to it) must give an
// error at once, not freeze the interface. A reader still waiting after a second is let go by
// opening the FIFO's other end, so that the fault fails the check instead of hanging.
TEST(LaunchAgent, IsEnabledRefusesAFifoAtOnce) {
    TempFolder temp;
    const LaunchAgent agent{autostart_file(temp.path(), "app.orvia"), "Talvoro", {"/o"}};
    std::filesystem::create_directories(agent.file.parent_path());
    ASSERT_EQ(::mkfifo(agent.file.c_str(), 0600), 0);
    // A packaged_task on a plain thread lets the test stop waiting: the future that std::async
    // returns would block in its destructor until the read ended.
    std::packaged_task<Result<bool>()> task([&] { return is_enabled(agent); });
    auto answer = task.get_future();
    std::thread reader(std::move(task));
    const bool in_time = answer.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    if (!in_time) {
        // On Linux, opening a FIFO for both reading and writing succeeds without a peer and counts
        // as a writer, which wakes a reader blocked in open. Closing it again then gives that
        // reader end of file.
        const int other_end = ::open(agent.file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (other_end >= 0) ::close(other_end);
    }
    // The thread uses the local agent by reference and must be joined before it is destroyed, or
    // the program terminates. The checks therefore come after the join, where a failed ASSERT can
    // return early without harm.
    reader.join();
    EXPECT_TRUE(in_time) << "the read waited for a writer";
    auto enabled = answer.get();
    ASSERT_FALSE(enabled.ok());
    EXPECT_EQ(enabled.error().message,
              "Failed to read " + agent.file.string() + ": \"" + agent.file.string() + "\" is not a regular file");
}

}  // namespace
}  // namespace orvia::shell::autostart
