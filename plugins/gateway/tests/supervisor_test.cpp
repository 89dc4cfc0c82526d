// The supervisor against real agent processes: a crash loop is restarted exactly ten times and
// then given up with "error" and nothing left behind in /proc; a live agent that does not answer
// is never restarted, and is shown running once it does answer.

#include "plugins/gateway/tests/gateway_app.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>

namespace orvia::gateway::testing {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;

class Supervisor : public GatewayApp {};

TEST_F(Supervisor, CrashLoopIsRestartedExactlyTenTimesThenError) {
    // Each agent leaves a helper in its process group that lives as long as the agent's process
    // does (a zombie nobody reaps included), and notes its PID.
    const fs::path helpers = root / "helpers";
    agent_script("( while kill -0 $$ 2>/dev/null; do sleep 0.02; done ) </dev/null >/dev/null 2>&1 &\n"
                 "echo $! >> '" + helpers.string() + "'\nexit 3");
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
    // One event per real change: the early start's error, then starting and error for each of the
    // ten restarts; the exhaustion changes no status value and sends none.
    const auto statuses = statuses_announced();
    std::vector<std::string> expected{"error"};
    for (int attempt = 1; attempt <= 10; ++attempt) {
        expected.push_back("starting");
        expected.push_back("error");
    }
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(std::adjacent_find(statuses.begin(), statuses.end()), statuses.end()) << "an event repeats its status";
    auto info = call("get_gateway_info");
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->at("status"), "error");
    EXPECT_THAT(info->at("error").get<std::string>(), EndsWith("(10/10)"));

    // Every agent has been reaped, and none left a process of its group behind.
    const auto pids = agent_pids();
    EXPECT_EQ(pids.size(), 11u);
    std::vector<pid_t> helper_pids;
    {
        std::ifstream in(helpers);
        for (pid_t pid; in >> pid;) helper_pids.push_back(pid);
    }
    EXPECT_EQ(helper_pids.size(), 11u) << "every agent started its helper";
    ASSERT_TRUE(wait_for([&] {
        for (const auto& process : all_processes())
            if (process.ppid == ::getpid() || pids.count(process.pgrp)) return false;
        return true;
    }, std::chrono::seconds(10)));
    for (const auto& process : all_processes()) {
        EXPECT_NE(process.ppid, ::getpid()) << "left over: pid " << process.pid << " state " << process.state;
        EXPECT_EQ(pids.count(process.pgrp), 0u) << "left over in an agent's group: pid " << process.pid;
    }
}

// No agent executable: the status says why, and the supervisor does not turn it into a restart
// loop; the next try is the user's Start.
TEST_F(Supervisor, MissingAgentBinaryIsReportedAndNotRestarted) {
    start_app();
    const std::string missing = "Missing bundled binary: resources/agent/orvia-agent";
    ASSERT_TRUE(wait_for([&] { return !manager().should_run().load(); })) << manager().snapshot().to_json().dump();
    std::this_thread::sleep_for(5 * supervisor.period);  // checks that must stay idle
    ASSERT_TRUE(wait_for([&] { return !statuses_announced().empty(); }));  // delivered on the main thread
    const auto info = manager().snapshot();
    EXPECT_EQ(info.status, GatewayStatus::Error);
    EXPECT_EQ(info.error, missing);
    EXPECT_EQ(statuses_announced(), std::vector<std::string>{"error"});
    EXPECT_EQ(lines_with("Supervisor restarting agent").size(), 0u);
    EXPECT_EQ(lines_with("ERROR gateway::manager: [Gateway] Supervisor will not restart the agent until it is started "
                         "again: " + missing).size(), 1u);
    EXPECT_EQ(lines_with("automatic restart attempts were exhausted").size(), 0u);

    auto started = call("gateway_start");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, missing);
    ASSERT_TRUE(wait_for([&] { return !manager().should_run().load(); }));
    EXPECT_EQ(lines_with("Supervisor will not restart the agent until it is started again").size(), 2u);
    EXPECT_EQ(manager().snapshot().error, missing);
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
    // The snapshot turns first; the announcement reaches the main thread after it.
    ASSERT_TRUE(wait_for([&] {
        const auto announced = statuses_announced();
        return !announced.empty() && announced.back() == "running";
    })) << ::testing::PrintToString(statuses_announced());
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
