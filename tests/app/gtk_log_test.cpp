// The real program on the GTK backend in a private X session (run under scripts/virtual-display):
// the toolkit's own records reach the day's log file, not only standard error.

#include "tests/app/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

namespace orvia::app_test {
namespace {

using namespace std::chrono_literals;

TEST(AppGtkLog, ToolkitRecordsReachTheDayFile) {
    // GTK reports a module it cannot load with a message of its own log domain while it starts,
    // before logging is installed.
    constexpr const char* RECORD = " INFO glib::Gtk: Failed to load module \"orvia-no-such-module\"";
    Home home;
    Child child(home, Launch{{ORVIA_PROGRAM}, "gtk", {"GTK_MODULES=orvia-no-such-module"}});
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(wait_until([&] { return home.log_text().find("Application bootstrap context") != std::string::npos; }, 30s))
        << home.log_text();
    EXPECT_TRUE(wait_until([&] { return home.log_text().find(RECORD) != std::string::npos; }, 10s)) << home.log_text();

    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    auto ended = child.wait(20s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 0);
}

}  // namespace
}  // namespace orvia::app_test
