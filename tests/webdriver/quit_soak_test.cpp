// Quitting while the window state is being saved: the main page saves it in two loops (the
// persistence plugin's own command and the windows plugin's) while the application is asked to
// exit, by SIGTERM and by the end of the WebDriver session in turn. Every round must end with
// status 0 in a few seconds: a save that held its lock across a question to the main thread,
// while the main thread wanted that lock for the exit, hung the application for good.

#include "tests/app/process.hpp"
#include "tests/webdriver/webdriver.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <thread>

namespace orvia::webdriver {
namespace {

using app_test::Home;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 50;
constexpr auto EXIT_LIMIT = 6s;

// Starts both save loops in the page; they run until the application is gone.
constexpr std::string_view START_SAVING = R"JS(
const done = arguments[arguments.length - 1];
import("/assets/api.js").then((api) => {
  window.saves = { state: 0, windows: 0 };
  const loop = async (name, command, args) => {
    for (;;) {
      try { await api.invoke(command, args); } catch (error) {}
      window.saves[name] += 1;
    }
  };
  loop("state", "plugin:window-state|save_window_state", { flags: 3 });
  loop("windows", "plugin:windows|window_save_state", { window: { type: "main" } });
  done(true);
}, (error) => done(String(error)));
)JS";

// Waits until each loop has finished a few saves, so that the exit meets saves in flight.
Result<void> wait_until_saving(Session& session) {
    const auto deadline = Clock::now() + 20s;
    for (;;) {
        auto counts = ORVIA_TRY(session.execute_script(
            "return window.saves ? Math.min(window.saves.state, window.saves.windows) : 0;"));
        if (counts.is_number() && counts.get<int>() >= 3) return {};
        if (Clock::now() > deadline) return fail("the page's save loops did not get going: " + counts.dump());
        std::this_thread::sleep_for(20ms);
    }
}

// The log's lines about exiting, and the shell's own errors: what a failed round needs shown.
std::string exit_lines(const std::string& log) {
    std::string shown;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("xit") != std::string::npos || line.find(" shell: ") != std::string::npos) shown += line + "\n";
    return shown;
}

TEST(QuitWhileSaving, EveryRoundEndsWithStatusZeroWithinSixSeconds) {
    Home home;
    auto started = Driver::start({.env = home.environment("gtk")});
    ASSERT_TRUE(started) << started.error().message;
    auto& driver = **started;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto created = Session::create(driver);
        ASSERT_TRUE(created) << created.error().message << "\n" << driver.log();
        auto& session = **created;
        ASSERT_TRUE(switch_to_page(session, "/main"));
        auto saving = session.execute_async_script(START_SAVING);
        ASSERT_TRUE(saving) << saving.error().message;
        ASSERT_EQ(*saving, true);
        auto going = wait_until_saving(session);
        ASSERT_TRUE(going) << going.error().message;

        const bool by_signal = round % 2 == 0;
        const auto asked = Clock::now();
        if (by_signal) {
            ASSERT_EQ(::kill(session.application_pid(), SIGTERM), 0);
        } else {
            // The deletion's answer comes once the exit is done; bounded like the exit itself.
            static_cast<void>(session.command("DELETE", "", nullptr, EXIT_LIMIT));
        }
        const auto left = EXIT_LIMIT - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        const auto status = session.wait_for_exit(std::max(left, std::chrono::milliseconds(0)));
        if (!status) session.end_application();  // so the next round, and the home's end, find it gone
        ASSERT_EQ(status, 0) << (by_signal ? "SIGTERM" : "session deletion") << "\n" << exit_lines(home.log_text());
    }
}

}  // namespace
}  // namespace orvia::webdriver
