// The plugin's workspace commands as the interface calls them: arguments refused before the
// lifecycle lock is waited for, the operation itself under the lock, the answers' JSON.

#include "plugins/gateway/tests/gateway_app.hpp"
#include "plugins/gateway/workspace.hpp"

#include <gmock/gmock.h>

namespace orvia::gateway::testing {
namespace {

using ::testing::HasSubstr;

class Plugin : public GatewayApp {};

// The test holds the lifecycle lock itself, so what returns meanwhile was decided without it, and
// what stays pending needs it.
TEST_F(Plugin, WorkspaceCommandsDecodeFirstThenWaitForTheLifecycleLock) {
    supervisor.period = std::chrono::hours(1);
    start_app();
    // The startup attempt has to be over first, because the try_lock below succeeds only when
    // nobody else holds the lock.
    ASSERT_TRUE(wait_for([&] { return !lines_with("Early agent startup failed").empty(); }));
    shell::Caller caller{"main", "main", "orvia-ui://localhost/main", true};
    const fs::path chosen = root / "chosen";
    {
        auto held = manager().lifecycle_lock().try_lock();
        ASSERT_TRUE(held);
        // A missing argument and one of the wrong type. Were they decoded after the lock, these
        // calls could not return while it is held here.
        for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"directory", 7}}}) {
            SCOPED_TRACE(args.dump());
            auto refused = call("workspace_apply_directory", args);
            ASSERT_FALSE(refused);
            EXPECT_THAT(refused.error().message,
                        HasSubstr("invalid args `directory` for command `workspace_apply_directory`"));
        }
        auto waiting = driver->start_invoke(caller, shell::command_key("gateway", "workspace_apply_directory"),
                                            {{"directory", chosen.string()}});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        driver->pump();
        EXPECT_FALSE(waiting->ready()) << "it waits while a lifecycle operation holds the lock";
        // The folder is the first visible effect, so its absence shows that no work began before
        // the lock was free.
        EXPECT_FALSE(fs::exists(chosen));
        held.reset();
        ASSERT_TRUE(wait_for([&] { return waiting->ready(); }));
        auto applied = *waiting->get();
        ASSERT_TRUE(applied) << applied.error().message;
        // Compared as text, which fixes the order of the keys too; the inner dump quotes and
        // escapes the path.
        EXPECT_EQ(applied->dump(), "{\"workspaceDir\":" + nlohmann::json(chosen.string()).dump() + ",\"copiedFiles\":0}");
    }
    auto info = call("get_gateway_info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("workspace_dir"), chosen.string());

    // The override is now the current workspace, so the same folder is refused rather than applied
    // again.
    auto again = call("workspace_apply_directory", {{"directory", chosen.string()}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "WORKSPACE_SAME_PATH");

    auto cleared = call("workspace_clear_override");
    ASSERT_TRUE(cleared) << cleared.error().message;
    EXPECT_EQ(cleared->dump(), "{\"workspaceDir\":" + nlohmann::json((agent_home() / "workspace").string()).dump() + "}");
    EXPECT_EQ(call("get_gateway_info")->at("workspace_dir"), (agent_home() / "workspace").string());
}

}  // namespace
}  // namespace orvia::gateway::testing
