// The real program (gtk backend) with the stand-in agent inside scripts/virtual-display: a Ctrl+C
// in the terminal (SIGINT to the whole process group) is an exit request that ends in order with
// status 0 and no agent left; an X server that goes away under the running program still lets
// it stop its agent and say in the log that the display was lost.

#include "tests/app/process.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <sstream>

namespace orvia::app_test {
namespace {

using namespace std::chrono_literals;

// The processes whose parent is `parent` and whose command name is `name`, read from /proc.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == name) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// The program inside the private display, in a process group of its own as a terminal's job.
void start_in_virtual_display(const Home& home, std::optional<Child>& app) {
    Launch launch{{VIRTUAL_DISPLAY, ORVIA_PROGRAM}, "gtk", {"DISPLAY", "WAYLAND_DISPLAY"}};
    launch.own_process_group = true;
    app.emplace(home, std::move(launch));
    ASSERT_GT(app->pid(), 0);
    ASSERT_TRUE(wait_until([&] { return home.log_text().find("Agent started successfully: port=") != std::string::npos; },
                           60s))
        << app->output() << home.log_text();
}

TEST(CtrlC, SigintToTheGroupEndsInOrderWithNoAgentLeft) {
    Home home;
    home.install_agent(STAND_IN_AGENT);
    std::optional<Child> app;
    ASSERT_NO_FATAL_FAILURE(start_in_virtual_display(home, app));
    ASSERT_FALSE(home.agent_processes().empty()) << home.log_text();

    ASSERT_EQ(kill(-app->pid(), SIGINT), 0);
    const auto status = app->wait(30s);
    ASSERT_TRUE(status) << "still running after Ctrl+C";
    EXPECT_EQ(*status, 0) << app->output();
    EXPECT_TRUE(wait_until([&] { return home.agent_processes().empty(); }, 5s))
        << "agent processes left: " << home.agent_processes().size();
    auto order = orderly_exit_lines(home.agent_port());
    order.insert(order.begin(), "Exit requested code=None");
    const std::string text = home.log_text();
    EXPECT_EQ(out_of_order(text, order), std::nullopt) << text;
}

TEST(CtrlC, ALostDisplayStillRunsTheFinalCleanUp) {
    Home home;
    home.install_agent(STAND_IN_AGENT);
    std::optional<Child> app;
    ASSERT_NO_FATAL_FAILURE(start_in_virtual_display(home, app));
    ASSERT_FALSE(home.agent_processes().empty()) << home.log_text();
    const auto servers = children_named(app->pid(), "Xvfb");
    ASSERT_EQ(servers.size(), 1u);

    ASSERT_EQ(kill(servers[0], SIGKILL), 0);
    const auto status = app->wait(30s);
    ASSERT_TRUE(status) << "still running without its display";
    EXPECT_EQ(*status, 1) << app->output();
    EXPECT_TRUE(wait_until([&] { return home.agent_processes().empty(); }, 5s))
        << "agent processes left: " << home.agent_processes().size();
    const std::string text = home.log_text();
    EXPECT_EQ(out_of_order(text, {"Lost the connection to the display", "Application exiting; running final cleanup hooks",
                                  "[Gateway] Running final agent cleanup during app exit"}),
              std::nullopt)
        << text;
    size_t lost = 0;
    for (size_t at = text.find("Lost the connection to the display"); at != std::string::npos;
         at = text.find("Lost the connection to the display", at + 1))
        ++lost;
    EXPECT_EQ(lost, 1u) << text;
}

}  // namespace
}  // namespace orvia::app_test
