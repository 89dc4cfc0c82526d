// The real application driven through WebKitWebDriver: a session on `orvia --automation` reaches
// the main window's page and calls commands through the page's own client module (the real
// bridge, the real capability check); deleting the session, closing the window or ending the
// driver ends the application in order. Without the switch no session is possible, and a launch with the switch
// is never handed over to an instance already running.

#include "tests/app/process.hpp"
#include "tests/webdriver/webdriver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

namespace orvia::webdriver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using app_test::Home;

constexpr std::string_view FINAL_EXIT = "Application exiting; running final cleanup hooks";
constexpr std::string_view WARNING = "any local WebDriver client can drive this application while it runs";

// A driver whose applications live in `home`.
std::unique_ptr<Driver> start_driver(const Home& home) {
    auto driver = Driver::start({.env = home.environment("gtk")});
    if (!driver) ADD_FAILURE() << driver.error().message;
    return driver ? std::move(*driver) : nullptr;
}

TEST(Automation, SessionDrivesTheMainPageThroughTheRealBridgeAndEndsTheApplicationInOrder) {
    Home home;
    auto driver = start_driver(home);
    ASSERT_TRUE(driver);
    auto created = Session::create(*driver);
    ASSERT_TRUE(created) << created.error().message << "\n" << driver->log();
    auto& session = **created;
    EXPECT_EQ(session.capabilities().value("browserName", ""), "Talvoro");
    EXPECT_GT(session.application_pid(), 0);

    auto main = switch_to_page(session, "/main");
    ASSERT_TRUE(main) << main.error().message;
    auto title = session.title();
    ASSERT_TRUE(title) << title.error().message;
    EXPECT_EQ(*title, "Talvoro");
    auto controlled = session.execute_script("return navigator.webdriver === true;");
    ASSERT_TRUE(controlled) << controlled.error().message;
    EXPECT_EQ(*controlled, true) << "the main window's webview is created as automation-controlled";

    struct Call {
        std::string command;
        Json args;
        std::optional<Json> result;  // none: refused
        std::string error;
    };
    const std::vector<Call> calls{
        {"plugin:helloworld|ping", {{"value", "webdriver"}}, Json("pong"), ""},
        {"frontend_log",
         {{"req", {{"level", "info"}, {"target", "webdriver"}, {"message", "hello from the webdriver test"}}}},
         Json(nullptr), ""},
        {"plugin:misc|get_cpu_arch", Json::object(), std::nullopt, "Command plugin:misc|get_cpu_arch not allowed by ACL"},
        {"plugin:helloworld|no_such_command", Json::object(), std::nullopt,
         "Command plugin:helloworld|no_such_command not allowed by ACL"},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.command);
        auto answer = invoke(session, call.command, call.args);
        if (call.result) {
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(*answer, *call.result);
        } else {
            ASSERT_FALSE(answer) << answer->dump();
            EXPECT_EQ(answer.error().message, call.error);
        }
    }
    EXPECT_THAT(home.log_text(), HasSubstr("hello from the webdriver test frontend_target=frontend::webdriver"));

    auto removed = session.remove();
    EXPECT_TRUE(removed) << removed.error().message << "\n" << driver->log();
    EXPECT_EQ(session.wait_for_exit(std::chrono::seconds(30)), 0) << driver->log();
    const auto log = home.log_text();
    EXPECT_THAT(log, HasSubstr(WARNING));
    EXPECT_LT(log.find("Application bootstrap context"), log.find(WARNING));
    EXPECT_THAT(log, HasSubstr(FINAL_EXIT));
    EXPECT_THAT(driver->log(), HasSubstr(WARNING)) << "the switch is announced on standard error too";
}

TEST(Automation, EndingTheDriverEndsTheApplicationInOrder) {
    Home home;
    auto driver = start_driver(home);
    ASSERT_TRUE(driver);
    auto created = Session::create(*driver);
    ASSERT_TRUE(created) << created.error().message << "\n" << driver->log();
    auto& session = **created;
    auto pong = invoke(session, "plugin:helloworld|ping");
    ASSERT_TRUE(pong) << pong.error().message;
    driver->stop();
    EXPECT_EQ(session.wait_for_exit(std::chrono::seconds(30)), 0) << driver->log();
    EXPECT_THAT(home.log_text(), HasSubstr(FINAL_EXIT));
}

TEST(Automation, ClosingTheMainWindowEndsTheApplicationInOrder) {
    Home home;
    auto driver = start_driver(home);
    ASSERT_TRUE(driver);
    auto created = Session::create(*driver);
    ASSERT_TRUE(created) << created.error().message << "\n" << driver->log();
    auto& session = **created;
    ASSERT_TRUE(switch_to_page(session, "/main"));
    // WebDriver's Close Window: the answer (no windows left) comes once the exit is done.
    auto closed = session.command("DELETE", "/window");
    ASSERT_TRUE(closed) << closed.error().message << "\n" << driver->log();
    EXPECT_EQ(*closed, Json::array());
    EXPECT_EQ(session.wait_for_exit(std::chrono::seconds(30)), 0) << driver->log();
    EXPECT_THAT(home.log_text(), HasSubstr(FINAL_EXIT));
}

TEST(Automation, NormalStartRefusesEverySession) {
    Home home;
    auto driver = start_driver(home);
    ASSERT_TRUE(driver);
    // The driver never gets an automation session from the application: it waits (or, were it
    // ever to answer, it would refuse); either way no session comes.
    auto created = Session::create(*driver, {.automation = false, .timeout = std::chrono::seconds(10)});
    ASSERT_FALSE(created) << "a session on an application started without --automation";
    EXPECT_THAT(created.error().message, HasSubstr("new session:")) << driver->log();
    const auto log = home.log_text();
    EXPECT_THAT(log, HasSubstr("Application bootstrap context")) << "the application did start";
    EXPECT_THAT(log, Not(HasSubstr(WARNING)));
    EXPECT_THAT(driver->log(), Not(HasSubstr(WARNING)));
}

TEST(Automation, LaunchWithTheSwitchIsNeverHandedToARunningInstance) {
    using namespace std::chrono_literals;
    Home home;
    app_test::Child primary(home, {default_program().string()}, "gtk");
    ASSERT_GT(primary.pid(), 0);
    ASSERT_TRUE(app_test::wait_until(
        [&] { return home.log_text().find("Application bootstrap context") != std::string::npos; }, 30s))
        << home.log_text();

    app_test::Child second(home, {default_program().string(), "--automation", "orvia://open/settings"}, "gtk");
    ASSERT_GT(second.pid(), 0);
    EXPECT_EQ(second.wait(20s), 1) << "refused, not handed over";
    EXPECT_EQ(primary.wait(0ms), std::nullopt) << "the running instance is untouched";
    EXPECT_THAT(home.log_text(), Not(HasSubstr("Secondary instance redirected")));
    EXPECT_THAT(home.log_text(), Not(HasSubstr("Deep link received")));

    // A plain second launch is still handed over, as before.
    app_test::Child third(home, {default_program().string(), "orvia://open/settings"}, "gtk");
    EXPECT_EQ(third.wait(20s), 0);
    EXPECT_TRUE(app_test::wait_until(
        [&] { return home.log_text().find("Deep link received url=orvia://open/settings") != std::string::npos; }, 20s))
        << home.log_text();

    ASSERT_EQ(kill(primary.pid(), SIGTERM), 0);
    EXPECT_EQ(primary.wait(30s), 0);
}

}  // namespace
}  // namespace orvia::webdriver
