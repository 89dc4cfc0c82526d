// Two profiles of one user on one machine: one installation (one resource folder with the
// stand-in agent), two homes, the same first agent port. Each program keeps an agent of its own;
// quitting one leaves the other's running, and neither asks the other's agent to exit or
// signals it.

#include "tests/app/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

namespace orvia::app_test {
namespace {

using namespace std::chrono_literals;

// The port of the last "Agent started successfully" line of a log, or 0.
std::uint16_t started_port(const std::string& log) {
    // Static, so the pattern is compiled once although the waits below call this again and again.
    static const std::regex line(R"(Agent started successfully: port=(\d+))");
    std::uint16_t port = 0;
    // Each match overwrites the one before, so the last start wins: a log with port=5000 and later
    // port=5003 gives 5003. Without a match the 0 stays, which the callers poll on as "not started
    // yet".
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        port = static_cast<std::uint16_t>(std::stoi((*it)[1]));
    return port;
}

TEST(TwoProfiles, EachKeepsItsOwnAgentAndQuittingOneLeavesTheOthersRunning) {
    Home first, second;
    first.install_agent(STAND_IN_AGENT);
    const std::string port = std::to_string(first.agent_port());
    // Both programs get this same list, so the second one begins at a port that the first one's
    // agent already holds.
    const std::vector<std::string> install{"ORVIA_RESOURCE_DIR=" + first.resource_dir().string(),
                                           "ORVIA_AGENT_PORT=" + port};
    Child app_one(first, Launch{{ORVIA_PROGRAM}, "headless", install});
    // The second program may start only after this wait; launched earlier, it could take the port
    // first and the roles below would be swapped.
    ASSERT_TRUE(wait_until([&] { return started_port(first.log_text()) != 0; }, 30s)) << first.log_text();
    EXPECT_EQ(started_port(first.log_text()), first.agent_port());

    Child app_two(second, Launch{{ORVIA_PROGRAM}, "headless", install});
    ASSERT_TRUE(wait_until([&] { return started_port(second.log_text()) != 0; }, 30s)) << second.log_text();
    EXPECT_NE(started_port(second.log_text()), first.agent_port()) << "the second profile took the first one's port";
    EXPECT_NE(second.log_text().find("answered by a process that is not this profile's agent; switching startup port: "
                                     "previous_port=" + port),
              std::string::npos)
        << second.log_text();
    EXPECT_EQ(second.log_text().find("Replacing inherited agent runtime"), std::string::npos);

    // The shared journal tells the two agents apart by their home.
    pid_t agent_one = 0, agent_two = 0;
    // Read through the first home, yet it holds the starts of both agents, since both run from the
    // one resource folder.
    for (const auto& start : first.journal("start")) {
        const std::string home = start["env"].value("ORVIA_HOME", "");
        if (home == (first.path() / ".orvia").string()) agent_one = start["pid"];
        if (home == (second.path() / ".orvia").string()) agent_two = start["pid"];
        EXPECT_TRUE(start["ppid"] == app_one.pid() || start["ppid"] == app_two.pid());
    }
    // An agent whose home matched no entry is still 0 here. The test must stop then, because kill
    // with pid 0 probes the caller's own process group and would succeed below.
    ASSERT_GT(agent_one, 0);
    ASSERT_GT(agent_two, 0);
    // Exactly two starts also means that neither program replaced or restarted an agent on the
    // way.
    EXPECT_EQ(first.journal("start").size(), 2u);

    ASSERT_EQ(::kill(app_two.pid(), SIGTERM), 0);
    ASSERT_EQ(app_two.wait(15s), 0) << second.log_text();
    // The counts of zero below mean something only once the second profile's shutdown is over, so
    // its agent's exit entry is awaited first.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& entry : first.journal("exit"))
            if (entry["pid"] == agent_two) return true;
        return false;
    }, 10s)) << "the second profile's agent was not stopped";

    // Counts the signals an agent recorded from one sender. An entry without "from" counts as
    // sender 0, which matches neither program.
    const auto touched = [&](pid_t agent, pid_t by) {
        int count = 0;
        for (const auto& entry : first.journal("signal"))
            if (entry["pid"] == agent && entry.value("from", 0) == by) ++count;
        return count;
    };
    // Reads the journal afresh on each call, so the same count can be 0 now and at least 1 after
    // the first program quits.
    const auto exit_requests = [&](pid_t agent) {
        int count = 0;
        for (const auto& entry : first.journal("request"))
            if (entry["pid"] == agent && entry["path"] == "/orvia-agent/exit") ++count;
        return count;
    };
    EXPECT_EQ(exit_requests(agent_one), 0) << "the second profile asked the first one's agent to exit";
    EXPECT_EQ(touched(agent_one, app_two.pid()), 0) << "the second profile signalled the first one's agent";
    // Signal 0 delivers nothing and only tells whether the process exists.
    EXPECT_EQ(::kill(agent_one, 0), 0) << "the first profile's agent is gone";
    for (const auto& entry : first.journal("exit")) EXPECT_NE(entry["pid"], agent_one);
    EXPECT_EQ(first.log_text().find("Not treating the process on the agent port as ours"), std::string::npos)
        << "the first profile never met the second one's agent";

    ASSERT_EQ(::kill(app_one.pid(), SIGTERM), 0);
    ASSERT_EQ(app_one.wait(15s), 0) << first.log_text();
    EXPECT_TRUE(wait_until([&] { return first.agent_processes().empty(); }, 10s));
    EXPECT_EQ(touched(agent_two, app_one.pid()), 0) << "the first profile signalled the second one's agent";
    // The counterpart of the zero above: quitting the first program does leave an exit request in
    // the journal, so the earlier zero was not just a request that goes unrecorded.
    EXPECT_GE(exit_requests(agent_one), 1);
}

}  // namespace
}  // namespace orvia::app_test
