// Window management end to end: the real application under a real window manager, driven
// through WebDriver from its own main page, and read back from the X server and the screen.
// Each check prints PASS or FAIL with what was seen; the test fails when any check failed.

#include "tests/app/process.hpp"
#include "tests/webdriver/webdriver.hpp"
#include "tests/windows-e2e/windows_checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvia::e2e {
namespace {

TEST(WindowsEndToEnd, ShowHidePlaceFloatCloseToHideAndExitInOrder) {
    app_test::Home home;
    auto driver = webdriver::Driver::start({.env = home.environment("gtk")});
    ASSERT_TRUE(driver) << driver.error().message;
    auto created = webdriver::Session::create(**driver);
    ASSERT_TRUE(created) << created.error().message << "\n" << (*driver)->log();
    auto& session = **created;

    std::filesystem::path artifacts = ORVIA_ARTIFACTS_DIR;
    std::filesystem::create_directories(artifacts);
    Checks checks;
    WindowsChecks(checks, session, home.path(), artifacts).run_all();

    auto removed = session.remove();
    checks.expect(static_cast<bool>(removed), "the session ends", removed ? "" : removed.error().message);
    auto status = session.wait_for_exit(std::chrono::seconds(30));
    checks.expect(status == std::optional<int>(0), "the application exits in order with status 0",
                  status ? std::to_string(*status) : "still running");
    checks.expect(home.log_text().find("Application exiting; running final cleanup hooks") != std::string::npos,
                  "its final clean-up ran");
    std::fprintf(stderr, "%d passed, %d failed\n", checks.passed, checks.failed);
    EXPECT_EQ(checks.failed, 0) << "application and driver output:\n" << (*driver)->log();
}

TEST(WindowsEndToEnd, IndicatorPlacedInLogicalPixelsAtScaleTwo) {
    app_test::Home home;
    auto env = home.environment("gtk");
    env.push_back("GDK_SCALE=2");
    auto driver = webdriver::Driver::start({.env = env});
    ASSERT_TRUE(driver) << driver.error().message;
    auto created = webdriver::Session::create(**driver);
    ASSERT_TRUE(created) << created.error().message << "\n" << (*driver)->log();
    auto& session = **created;

    Checks checks;
    WindowsChecks(checks, session, home.path(), ORVIA_ARTIFACTS_DIR).run_scaled(2);
    auto removed = session.remove();
    checks.expect(static_cast<bool>(removed) && session.wait_for_exit(std::chrono::seconds(30)) == std::optional<int>(0),
                  "the application exits in order with status 0");
    std::fprintf(stderr, "%d passed, %d failed\n", checks.passed, checks.failed);
    EXPECT_EQ(checks.failed, 0) << "application and driver output:\n" << (*driver)->log();
}

}  // namespace
}  // namespace orvia::e2e
