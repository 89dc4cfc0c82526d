// The plugin through the headless shell: commands as the interface calls them.

#include "plugins/gateway/lib.hpp"
#include "plugins/gateway/tests/rig.hpp"

#include "context/commands.hpp"
#include "platform/shell/headless/test_driver.hpp"

namespace orvia::gateway::testing {
namespace {

// Runs the gateway plugin in a headless application and calls its commands by key, so a test
// judges the same reply the interface would get. A test first arranges the agent's files, then
// calls start_app, which also sets off the early start, and only then uses call, which needs the
// driver.
class GatewayCommands : public GatewayRig {
protected:
    void start_app(GatewayOptions options) {
        shell::ShellContext context;
        context.identifier = "app.orvia";
        context.package.version = "1.2.3";
        std::vector<std::string> granted;
        for (auto name : context::commands::gateway) granted.push_back(shell::command_key("gateway", name));
        context.capability_check = shell::allow_local_commands(granted);
        shell::Builder builder;
        builder.resource_dir(root / "res");
        // The timings of this test, managed before the gateway's setup reads them.
        builder.plugin(shell::PluginBuilder("options")
                           .setup([options](shell::AppHandle& handle) -> Result<void> {
                               handle.manage(std::make_shared<GatewayOptions>(options));
                               return {};
                           })
                           .build());
        // Has to stay after the options plugin: the gateway's setup would otherwise run before the
        // test's GatewayOptions are managed.
        builder.plugin(init());
        auto built = builder.build(std::move(context), std::make_unique<shell::HeadlessBackend>());
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(built).value());
        driver.emplace(*app);
        driver->start();
    }
    // The answer arrives while this thread pumps the loop, for at most 30 s. A command that never
    // answers becomes the error "no answer", so the test fails on a reply instead of hanging.
    shell::CommandReply call(std::string_view command) {
        auto pending = driver->start_invoke({"main", "main", "orvia-ui://localhost/main", true},
                                            shell::command_key("gateway", command));
        driver->pump_until([&] { return pending->ready(); }, 30s);
        return pending->get().value_or(shell::CommandReply(fail("no answer")));
    }
    void TearDown() override {
        // The driver was built on the application, so it goes before the base tear-down.
        driver.reset();
        GatewayRig::TearDown();
    }
    std::optional<shell::TestDriver> driver;
};

TEST_F(GatewayCommands, InfoAnswersAtOnceWhileTheEarlyStartRuns) {
    // Set before start_app, because the early start launches the agent without being asked.
    control({{"start_delay_ms", 1500}});
    start_app(fast_options());
    // The journal entry shows that the agent process already runs, so the query below falls inside
    // the 1.5 s delay.
    ASSERT_TRUE(wait_until([&] { return !journal_events("start").empty(); }));
    auto info = call("get_gateway_info");
    // Answered before the agent, held 1.5 s, even listens: the answer did not wait for the start.
    EXPECT_TRUE(journal_events("listening").empty());
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ((*info)["status"], "starting");
    EXPECT_EQ((*info)["home_dir"], (home / ".orvia").string());
    // gateway_start waits for the early start, then finds the agent running.
    auto started = call("gateway_start");
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_TRUE(started->is_null());
    EXPECT_EQ((*call("get_gateway_info"))["status"], "running");
    // Still one launch: gateway_start did not add a second agent to the early one. The restart
    // below, made from the stopped state, brings the count to 2.
    EXPECT_EQ(journal_events("start").size(), 1u);
    auto stopped = call("gateway_stop");
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->is_null());
    EXPECT_EQ((*call("get_gateway_info"))["status"], "stopped");
    ASSERT_TRUE(call("gateway_restart"));
    EXPECT_EQ((*call("get_gateway_info"))["status"], "running");
    EXPECT_EQ(journal_events("start").size(), 2u);
}

TEST_F(GatewayCommands, FailuresAnswerTheErrorText) {
    fs::remove(agent_dir / "orvia-agent");
    start_app(fast_options());
    // Waits until the early start has failed, so the error below comes from the command's own
    // attempt.
    ASSERT_TRUE(wait_until([&] { return count_of(log_text(), "Early agent startup failed: Missing bundled binary") == 1; }));
    auto started = call("gateway_start");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "Missing bundled binary: resources/agent/orvia-agent");
    EXPECT_EQ((*call("get_gateway_info"))["error"], "Missing bundled binary: resources/agent/orvia-agent");
}

TEST_F(GatewayCommands, AgentWithoutExecuteBitCannotStart) {
    // The file still exists, so this is not the missing binary case: the failure comes from the
    // spawn, and its reply is the short text.
    fs::permissions(agent_dir / "orvia-agent", fs::perms(0644));
    start_app(fast_options());
    auto started = call("gateway_start");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "Can't start Agent");
    EXPECT_NE(log_text().find("ERROR gateway::process: [Gateway] Failed to spawn agent process: Can't start Agent"),
              std::string::npos);
}

}  // namespace
}  // namespace orvia::gateway::testing
