// The real program on the GTK backend in a private X session (run under scripts/virtual-display):
// the toolkit's own records reach the day's log file, not only standard error, and with no tray
// host on the session bus the log says once how the window comes back.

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

// The private session bus has no StatusNotifierWatcher, as under openbox or stock GNOME.
TEST(AppGtkLog, NoTrayHostIsNotedOnceWithHowTheWindowComesBack) {
    constexpr const char* NOTE =
        " WARN glib: No StatusNotifier tray host on the session bus: the tray icon is not shown. Closing the window "
        "leaves the application running; launching it again, or opening one of its links, brings the window back, "
        "and the window's menu bar (press Alt) offers what the tray menu does";
    Home home;
    Child child(home, {ORVIA_PROGRAM}, "gtk");
    ASSERT_GT(child.pid(), 0);
    EXPECT_TRUE(wait_until([&] { return home.log_text().find(NOTE) != std::string::npos; }, 60s)) << home.log_text();

    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    auto ended = child.wait(20s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 0);
    const std::string text = home.log_text();
    EXPECT_EQ(text.find(NOTE, text.find(NOTE) + 1), std::string::npos) << "said more than once\n" << text;
}

}  // namespace
}  // namespace orvia::app_test
