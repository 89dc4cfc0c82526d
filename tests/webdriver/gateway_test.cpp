// The agent's part of the Diagnostics view, driven through the real application with the
// stand-in agent in a private resource folder: the status the page shows follows a kill of the
// agent to "starting" and back to "running", and an exit with a code asked for by the page ends
// the agent through the final clean-up alone.

#include "tests/app/process.hpp"
#include "tests/webdriver/webdriver.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

namespace orvia::webdriver {
namespace {

using app_test::Home;

// Evaluates `condition` (a script returning a truthy value when done) until it holds.
Result<Json> wait_for(Session& session, const std::string& condition, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto value = session.execute_script(condition);
        if (!value) return fail(value.error());
        if (!value->is_null() && *value != false && *value != "" && *value != 0) return *value;
        if (std::chrono::steady_clock::now() > deadline) return fail("timed out waiting for: " + condition);
        std::this_thread::sleep_for(100ms);
    }
}

class GatewayDiagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        home.install_agent(STAND_IN_AGENT);
        auto started = Driver::start({.env = home.environment("gtk")});
        ASSERT_TRUE(started) << started.error().message;
        driver = std::move(*started);
        auto created = Session::create(*driver);
        ASSERT_TRUE(created) << created.error().message << "\n" << driver->log();
        session = std::move(*created);
        ASSERT_TRUE(switch_to_page(*session, "/main"));
        auto running = wait_for(*session, R"(const tab = document.querySelector('[data-tab="diagnostics"]');
                                             if (tab && !document.getElementById('gateway-status')) tab.click();
                                             const status = document.getElementById('gateway-status');
                                             return status && status.textContent === 'running';)");
        ASSERT_TRUE(running) << running.error().message << "\n" << home.log_text();
    }

    Home home;
    std::unique_ptr<Driver> driver;
    std::unique_ptr<Session> session;
};

TEST_F(GatewayDiagnostics, StatusFollowsAKilledAgentToStartingAndBackToRunning) {
    const auto agents = home.agent_processes();
    ASSERT_EQ(agents.size(), 1u);
    // Every status the page shows from now on, in order.
    ASSERT_TRUE(session->execute_script(R"(const status = document.getElementById('gateway-status');
                                           window.shownStatuses = [];
                                           new MutationObserver(() => window.shownStatuses.push(status.textContent))
                                             .observe(status, {childList: true, characterData: true, subtree: true});)"));
    ASSERT_EQ(::kill(agents[0], SIGKILL), 0);

    auto back = wait_for(*session, "const seen = window.shownStatuses;"
                                   "return seen.includes('starting') && seen[seen.length - 1] === 'running' && seen;");
    ASSERT_TRUE(back) << back.error().message << "\n" << home.log_text();
    EXPECT_EQ(back->at(0), "starting") << back->dump();
    ASSERT_TRUE(app_test::wait_until([&] { return home.agent_processes().size() == 1; }, 5s));
    const pid_t restarted = home.agent_processes().at(0);
    EXPECT_NE(restarted, agents[0]);
    auto details = session->execute_script("return document.getElementById('gateway-details').textContent;");
    ASSERT_TRUE(details);
    EXPECT_EQ(*details, " port " + std::to_string(home.agent_port()) + ", pid " + std::to_string(restarted));
    auto problem = session->execute_script("return document.getElementById('gateway-error').textContent;");
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "");
    EXPECT_NE(home.log_text().find("[Gateway] Supervisor restarting agent: attempt=1/10, port=" +
                                   std::to_string(home.agent_port()) + ", reason=Agent stopped unexpectedly"),
              std::string::npos);

    ASSERT_TRUE(session->remove());
    EXPECT_EQ(session->wait_for_exit(30s), 0);
    EXPECT_TRUE(app_test::wait_until([&] { return home.agent_processes().empty(); }, 3s));
}

TEST_F(GatewayDiagnostics, AnExitWithACodeFromThePageEndsTheAgentInTheFinalCleanupOnly) {
    ASSERT_EQ(home.agent_processes().size(), 1u);
    // Sent once this script has answered: the application may end before the request's answer.
    auto asked = session->execute_script(
        "setTimeout(() => import('/assets/api.js').then((api) => api.invoke('plugin:process|exit', {code: 3}))"
        ".catch(() => {}), 100);");
    ASSERT_TRUE(asked) << asked.error().message;
    EXPECT_EQ(session->wait_for_exit(30s), 3);
    EXPECT_TRUE(app_test::wait_until([&] { return home.agent_processes().empty(); }, 3s))
        << "agent processes left: " << home.agent_processes().size();

    const std::string port = std::to_string(home.agent_port());
    const std::string text = home.log_text();
    EXPECT_EQ(app_test::out_of_order(
                  text, {"Exit requested code=Some(3)",
                         "Gateway async shutdown skipped because the exit request already carries an explicit exit code",
                         "Application exiting; running final cleanup hooks",
                         "[Gateway] Running final agent cleanup during app exit with synchronous best-effort HTTP exit",
                         "[Gateway] Final cleanup resolved gateway port from state: port=" + port,
                         "[Gateway] Sent synchronous HTTP exit request during final cleanup: port=" + port +
                             ", wait_ms=100, result=response-bytes=1",
                         "[Gateway] Final process cleanup target resolved: child_lock_acquired=true",
                         "[Gateway] Sending final synchronous termination signal; no wait will be performed"}),
              std::nullopt)
        << text;
    EXPECT_EQ(text.find("Starting agent shutdown before app exit"), std::string::npos) << "the orderly stop ran";
    int exit_requests = 0;
    for (const auto& request : home.journal("request"))
        if (request.value("path", "") == "/orvia-agent/exit") ++exit_requests;
    EXPECT_EQ(exit_requests, 1);
}

}  // namespace
}  // namespace orvia::webdriver
