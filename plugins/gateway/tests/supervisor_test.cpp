// The supervisor against real agent processes: a crash loop is restarted exactly ten times and
// then given up with "error" and nothing left behind in /proc; a live agent that does not answer
// is never restarted, and is shown running once it does answer.

#include "plugins/gateway/tests/gateway_app.hpp"

#include <gmock/gmock.h>

namespace orvia::gateway::testing {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;

class Supervisor : public GatewayApp {};

TEST_F(Supervisor, CrashLoopIsRestartedExactlyTenTimesThenError) {
    agent_script("exit 3");
    start_app();
    ASSERT_TRUE(wait_for([&] {
        const auto info = manager().snapshot();
        return info.status == GatewayStatus::Error && info.error && info.error->ends_with("(10/10)");
    })) << manager().snapshot().to_json().dump();
    // A few more checks: nothing more happens once the budget is spent.
    std::this_thread::sleep_for(5 * supervisor.period);

    for (int attempt = 1; attempt <= 10; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(lines_with(fmt::format("[Gateway] Supervisor restarting agent: attempt={}/10,", attempt)).size(), 1u);
        EXPECT_EQ(lines_with(fmt::format("[Gateway] Supervisor restart attempt failed: attempt={}/10,", attempt)).size(),
                  1u);
    }
    EXPECT_EQ(lines_with("Supervisor restarting agent:").size(), 10u);
    EXPECT_EQ(lines_with("attempt=11/").size(), 0u);
    EXPECT_EQ(lines_with("ERROR gateway::manager: [Gateway] Agent stopped unexpectedly and automatic restart attempts "
                         "were exhausted (10/10)").size(), 1u);
    EXPECT_EQ(lines_with("Launching agent process").size(), 11u) << "the early start and ten restarts";
    EXPECT_FALSE(manager().should_run().load());
    // The status was error already after the tenth attempt; the exhaustion is announced all the
    // same, with its text.
    const auto announced = events_announced();
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.back().value("status", ""), "error");
    EXPECT_THAT(announced.back().value("error", ""), EndsWith("(10/10)"));
    auto info = call("get_gateway_info");
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->at("status"), "error");
    EXPECT_THAT(info->at("error").get<std::string>(), EndsWith("(10/10)"));

    // Every agent has been reaped, and none left a process of its group behind.
    const auto pids = agent_pids();
    EXPECT_EQ(pids.size(), 11u);
    for (const auto& process : all_processes()) {
        EXPECT_NE(process.ppid, ::getpid()) << "left over: pid " << process.pid << " state " << process.state;
        EXPECT_EQ(pids.count(process.pgrp), 0u) << "left over in an agent's group: pid " << process.pid;
    }
}

TEST_F(Supervisor, LiveAgentThatAnswersLateIsKeptAndThenShownRunning) {
    options.health_attempts = 2;  // the start gives up long before the agent answers
    agent_script("LATE_AGENT_DELAY_MS=3000 exec node " + (fs::path(ORVIA_GATEWAY_TEST_DIR) / "late_agent.js").string());
    start_app();
    ASSERT_TRUE(wait_for([&] { return manager().snapshot().status == GatewayStatus::Running; }))
        << manager().snapshot().to_json().dump();

    EXPECT_EQ(lines_with("Supervisor restarting agent").size(), 0u) << "a live agent is never restarted";
    EXPECT_GE(lines_with("WARN gateway::manager: [Gateway] Supervisor health check missed but managed child is still "
                         "alive; keep process running: port=" + std::to_string(options.initial_port)).size(), 1u);
    EXPECT_EQ(lines_with("Launching agent process").size(), 1u);
    const auto statuses = statuses_announced();
    EXPECT_THAT(statuses, Contains("error"));
    EXPECT_EQ(statuses.back(), "running");
    const auto info = manager().snapshot();
    EXPECT_FALSE(info.error.has_value());
    EXPECT_TRUE(info.uptime_secs.has_value());
    ASSERT_TRUE(info.pid.has_value());
    EXPECT_EQ(::kill(static_cast<pid_t>(*info.pid), 0), 0) << "still the first agent";
}

}  // namespace
}  // namespace orvia::gateway::testing
