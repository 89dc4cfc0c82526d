// The real program, started headless in a temporary home: its log file, a second launch that
// hands over and ends, and SIGTERM through the orderly exit.

#include "tests/app/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

namespace orvia::app_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The home is declared first and so destroyed last, after both children are gone. Both launches
// share it, which is how the second one meets the first.
TEST(AppProcess, StartsHandsOverSecondLaunchAndEndsOnSigterm) {
    Home home;
    Child primary(home, {ORVIA_PROGRAM});
    ASSERT_GT(primary.pid(), 0);
    // The log is the only sign that the start has got this far, and the second launch must not
    // come earlier, or it could become the primary itself.
    ASSERT_TRUE(wait_until([&] { return home.log_text().find("Application bootstrap context") != std::string::npos; }, 20s))
        << home.log_text();
    // One snapshot for both searches, so that the two positions can be compared.
    const auto first = home.log_text();
    const auto banner = first.find("*********** Application started ***********\n\n\n");
    ASSERT_NE(banner, std::string::npos) << first;
    EXPECT_LT(banner, first.find("Application bootstrap context"));
    EXPECT_THAT(first, HasSubstr("build_profile=\"" ORVIA_BUILD_PROFILE "\""));

    Child second(home, {ORVIA_PROGRAM, "one", "orvia://open/settings"});
    ASSERT_GT(second.pid(), 0);
    // The second launch gets no signal: it has to end by itself, with 0, once it has handed its
    // arguments over.
    auto handed_over = second.wait(10s);
    ASSERT_TRUE(handed_over);
    EXPECT_EQ(*handed_over, 0);
    // Polled, because the primary may write its line only after the second process has ended. The
    // argc=3 below counts the program and its two arguments.
    ASSERT_TRUE(wait_until([&] { return home.log_text().find("Secondary instance redirected") != std::string::npos; }, 10s));
    EXPECT_THAT(home.log_text(), HasSubstr("Secondary instance redirected to the primary instance argc=3"));
    ASSERT_TRUE(wait_until([&] { return home.log_text().find("Deep link received") != std::string::npos; }, 10s));
    EXPECT_THAT(home.log_text(), HasSubstr("Deep link received url=orvia://open/settings"));
    // A timeout of 0 looks once without waiting; no status means the process is still alive.
    EXPECT_EQ(primary.wait(0ms), std::nullopt) << "the primary keeps running";

    ASSERT_EQ(kill(primary.pid(), SIGTERM), 0);
    auto ended = primary.wait(10s);
    ASSERT_TRUE(ended);
    // A process killed by the signal would give -15 here, so 0 shows that SIGTERM was caught and
    // turned into a normal exit.
    EXPECT_EQ(*ended, 0);
    // Read after the process has ended, so the text holds all it logged.
    const auto text = home.log_text();
    // The exit is requested twice: first without a code, which is held back while the gateway
    // shuts down, then with 0, which goes through. These checks ask only that the lines are
    // present, not for their order.
    EXPECT_THAT(text, HasSubstr("Exit requested code=None"));
    EXPECT_THAT(text, HasSubstr("Gateway shutdown decision for exit request shutdown_started=true prevent_exit=true"));
    EXPECT_THAT(text, HasSubstr("Exit requested code=Some(0)"));
    EXPECT_THAT(text, HasSubstr("Application exiting; running final cleanup hooks"));
    EXPECT_THAT(text, HasSubstr("Running final agent cleanup during app exit"));
}

// The sign-in server's line is raised while the plugins are set up, before logging is installed;
// it must reach the file all the same, start after start.
TEST(AppProcess, EveryStartLogsTheCallbackServerAddressIntoAPrivateFile) {
    constexpr const char* AUTH_LINE = "Auto-started the local callback server: redirect_url=http://127.0.0.1:";
    for (int start = 0; start < 10; ++start) {
        SCOPED_TRACE(start);
        Home home;
        Child child(home, {ORVIA_PROGRAM});
        ASSERT_GT(child.pid(), 0);
        ASSERT_TRUE(wait_until([&] { return home.log_text().find("Application bootstrap context") != std::string::npos; },
                               20s));
        ASSERT_TRUE(wait_until([&] { return home.log_text().find(AUTH_LINE) != std::string::npos; }, 10s))
            << home.log_text();

        struct stat file {}, folder {};
        ASSERT_EQ(stat(home.log_file().c_str(), &file), 0);
        ASSERT_EQ(stat(home.log_file().parent_path().c_str(), &folder), 0);
        EXPECT_EQ(file.st_mode & 07777, 0600u);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);

        ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
        auto ended = child.wait(10s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(*ended, 0);
    }
}

}  // namespace
}  // namespace orvia::app_test
