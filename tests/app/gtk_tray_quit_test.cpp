// The tray's Quit, chosen as a desktop's panel chooses it (the tray menu's dbusmenu "clicked"
// event over the session bus), with the stand-in agent running: the gateway stops the agent, the
// application exits with 0, in the exit order, and no agent process is left. With the host there,
// the log has no note of a missing one.

#include "tests/app/process.hpp"
#include "tests/desktop-e2e/status_notifier_watcher.hpp"

#include <gtest/gtest.h>

namespace orvia::app_test {
namespace {

using namespace std::chrono_literals;

TEST(AppGtkTrayQuit, StopsTheAgentInTheExitOrder) {
    desktop_test::StatusNotifierWatcher watcher;
    Home home;
    home.install_agent(STAND_IN_AGENT);
    Child app(home, {ORVIA_PROGRAM}, "gtk");
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(wait_until([&] { return home.log_text().find("Agent started successfully") != std::string::npos; }, 30s))
        << home.log_text() << app.output();
    ASSERT_EQ(home.agent_processes().size(), 1u);
    auto item = watcher.wait_for_item(30s);
    ASSERT_TRUE(item) << "no tray item registered\n" << app.output();

    const auto clicked = watcher.click_menu_entry(*item, "Quit");
    ASSERT_EQ(clicked, std::nullopt);
    ASSERT_EQ(app.wait(15s), 0) << home.log_text();
    EXPECT_TRUE(wait_until([&] { return home.agent_processes().empty(); }, 3s))
        << "agent processes left: " << home.agent_processes().size();

    const std::string text = home.log_text();
    auto order = orderly_exit_lines(home.agent_port());
    order.insert(order.begin(), {"[Tray] Quit was requested from the tray; emitting app-request-exit",
                                 "[Gateway] Received the app-request-exit event from the tray"});
    EXPECT_EQ(out_of_order(text, order), std::nullopt) << text;
    EXPECT_EQ(text.find("Exit requested code=None"), std::string::npos) << "the tray's Quit carries no exit request";
    EXPECT_EQ(text.find("No StatusNotifier tray host"), std::string::npos) << "a host was there";
}

}  // namespace
}  // namespace orvia::app_test
