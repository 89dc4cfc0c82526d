#include "platform/shell/plugins/autostart/launch_agent.hpp"

#include <sys/stat.h>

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
    EXPECT_FALSE(is_enabled(agent).value());

    ASSERT_TRUE(enable(agent).ok());
    EXPECT_TRUE(is_enabled(agent).value());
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
    stock::testing::spill(temp / "autostart", "a file where the folder should be");
    const LaunchAgent agent{autostart_file(temp.path(), "app.orvia"), "Talvoro", {"/o"}};
    auto disabled = disable(agent);
    ASSERT_FALSE(disabled.ok());
    EXPECT_EQ(disabled.error().message, "Failed to remove " + agent.file.string() + ": Not a directory (os error 20)");
    EXPECT_FALSE(enable(agent).ok());
}

}  // namespace
}  // namespace orvia::shell::autostart
