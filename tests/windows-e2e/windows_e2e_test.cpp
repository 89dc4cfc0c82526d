// Window management end to end: the real application under a real window manager, driven
// through WebDriver from its own pages, and read back from the X server and the screen.
// Each check prints PASS or FAIL with what was seen; a test fails when any of its checks failed.

#include "tests/app/process.hpp"
#include "tests/webdriver/webdriver.hpp"
#include "tests/windows-e2e/windows_checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvia::e2e {
namespace {

// One application in its own home, driven by one session; `extra_env` is added to its environment.
struct Launched {
    app_test::Home home;
    std::unique_ptr<webdriver::Driver> driver;
    std::unique_ptr<webdriver::Session> session;

    explicit Launched(std::vector<std::string> extra_env = {}) {
        auto env = home.environment("gtk");
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        auto started = webdriver::Driver::start({.env = env});
        if (!started) {
            ADD_FAILURE() << started.error().message;
            return;
        }
        driver = std::move(*started);
        auto created = webdriver::Session::create(*driver);
        if (!created) {
            ADD_FAILURE() << created.error().message << "\n" << driver->log();
            return;
        }
        session = std::move(*created);
    }

    // Ends the session: the application must exit in order.
    void finish(Checks& checks) {
        auto removed = session->remove();
        checks.expect(static_cast<bool>(removed), "the session ends", removed ? "" : removed.error().message);
        auto status = session->wait_for_exit(std::chrono::seconds(30));
        checks.expect(status == std::optional<int>(0), "the application exits in order with status 0",
                      status ? std::to_string(*status) : "still running");
        checks.expect(home.log_text().find("Application exiting; running final cleanup hooks") != std::string::npos,
                      "its final clean-up ran");
        std::fprintf(stderr, "%d passed, %d failed\n", checks.passed, checks.failed);
        EXPECT_EQ(checks.failed, 0) << "application and driver output:\n" << driver->log();
    }
};

std::filesystem::path artifacts() {
    std::filesystem::path out = ORVIA_ARTIFACTS_DIR;
    std::filesystem::create_directories(out);
    return out;
}

TEST(WindowsEndToEnd, ShowHidePlaceFloatCloseToHideAndExitInOrder) {
    Launched app;
    ASSERT_TRUE(app.session);
    Checks checks;
    WindowsChecks(checks, *app.session, app.home.path(), artifacts()).run_all();
    app.finish(checks);
}

TEST(WindowsEndToEnd, IndicatorPlacedInLogicalPixelsAtScaleTwo) {
    Launched app({"GDK_SCALE=2"});
    ASSERT_TRUE(app.session);
    Checks checks;
    WindowsChecks(checks, *app.session, app.home.path(), artifacts()).run_scaled(2);
    app.finish(checks);
}

}  // namespace
}  // namespace orvia::e2e
