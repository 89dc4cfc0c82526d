// The real program (headless) with the stand-in agent in its resource folder: a SIGTERM ends the
// agent in the exit order and leaves no agent process behind, a second launch while the agent
// runs starts no second one, and an agent that ignores both the exit request and SIGTERM does not
// hold the application's exit.

#include "tests/app/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

namespace orvia::app_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Starts the program and waits until its agent is running.
void start_with_agent(const Home& home, std::optional<Child>& app) {
    app.emplace(home, std::vector<std::string>{ORVIA_PROGRAM});
    ASSERT_GT(app->pid(), 0);
    ASSERT_TRUE(wait_until([&] { return !home.journal("listening").empty(); }, 20s)) << app->output();
    ASSERT_TRUE(wait_until([&] { return home.log_text().find("Agent started successfully: port=") != std::string::npos; },
                           20s))
        << home.log_text();
}

// The journal's signals and exit requests that came from `pid`.
int signals_from(const Home& home, pid_t pid) {
    int count = 0;
    for (const auto& entry : home.journal("signal"))
        if (entry.value("from", 0) == pid && entry.value("signal", 0) == SIGTERM) ++count;
    return count;
}
int exit_requests(const Home& home) {
    int count = 0;
    for (const auto& entry : home.journal("request"))
        if (entry.value("path", "") == "/orvia-agent/exit") ++count;
    return count;
}

TEST(AgentExit, SigtermStopsTheAgentInTheExitOrderAndASecondLaunchStartsNoSecondAgent) {
    Home home;
    home.install_agent(STAND_IN_AGENT);
    std::optional<Child> app;
    ASSERT_NO_FATAL_FAILURE(start_with_agent(home, app));
    const auto agents = home.agent_processes();
    ASSERT_EQ(agents.size(), 1u);
    const auto started = home.journal("start");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].value("ppid", 0), app->pid()) << "the program's own child";
    EXPECT_EQ(started[0]["env"].value("ORVIA_WS_PORT", ""), std::to_string(home.agent_port()));

    Child second(home, {ORVIA_PROGRAM});
    ASSERT_EQ(second.wait(10s), 0);
    ASSERT_TRUE(wait_until([&] { return home.log_text().find("Secondary instance redirected") != std::string::npos; }, 10s));
    std::this_thread::sleep_for(1500ms);  // a supervisor check or two
    EXPECT_EQ(home.journal("start").size(), 1u) << "a second launch started an agent";
    EXPECT_EQ(home.agent_processes(), agents);

    ASSERT_EQ(kill(app->pid(), SIGTERM), 0);
    ASSERT_EQ(app->wait(10s), 0);
    EXPECT_TRUE(wait_until([&] { return home.agent_processes().empty(); }, 3s))
        << "agent processes left: " << home.agent_processes().size();
    EXPECT_GE(exit_requests(home), 1);

    const std::string text = home.log_text();
    EXPECT_EQ(out_of_order(text, {"Exit requested code=None",
                                  "[Gateway] Starting agent shutdown before app exit: gateway_state_available=true",
                                  "Gateway shutdown decision for exit request shutdown_started=true prevent_exit=true",
                                  "Exit requested code=Some(0)"}),
              std::nullopt)
        << text;
    auto order = orderly_exit_lines(home.agent_port());
    order.insert(order.begin(), "Exit requested code=None");
    EXPECT_EQ(out_of_order(text, order), std::nullopt) << text;
    EXPECT_THAT(text, ::testing::Not(HasSubstr("App shutdown is still blocked after timeout")));
}

TEST(AgentExit, AnAgentIgnoringExitRequestsAndSigtermDoesNotHoldTheExit) {
    Home home;
    home.install_agent(STAND_IN_AGENT, {{"sigterm", "ignore"}, {"exit_request", "ignore"}});
    std::optional<Child> app;
    ASSERT_NO_FATAL_FAILURE(start_with_agent(home, app));
    const auto asked = Clock::now();
    ASSERT_EQ(kill(app->pid(), SIGTERM), 0);
    const auto ended = app->wait(10s);
    const auto took = Clock::now() - asked;
    ASSERT_EQ(ended, 0) << home.log_text();
    EXPECT_LT(took, 5s) << "the exit waited for the agent";
    // Asked and signalled once by the stop, once by the final clean-up of the exit event and once
    // by the plugin's drop; nothing stronger.
    ASSERT_TRUE(wait_until([&] { return signals_from(home, app->pid()) == 3; }, 2s)) << signals_from(home, app->pid());
    EXPECT_EQ(exit_requests(home), 3);
    const std::string text = home.log_text();
    EXPECT_THAT(text, HasSubstr("[Gateway] Agent shutdown finished; exiting app"));
    EXPECT_THAT(text, HasSubstr("result=response-bytes=1"));
}

}  // namespace
}  // namespace orvia::app_test
