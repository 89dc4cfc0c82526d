// The exit sequence: requests with and without a code, prevention, the gateway's shutdown, and
// the final exit's order (sleep prevention released, then the gateway's clean-up).

#include "src/tests/fixture.hpp"

#include "plugins/gateway/exit.hpp"
#include "plugins/gateway/lib.hpp"
#include "plugins/misc/power_sleep.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace orvia_lib::testing {
namespace {

using ::testing::HasSubstr;

using Exit = AppFixture;

size_t position_of(const std::string& text, const std::string& what) {
    auto at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return at;
}

TEST_F(Exit, RequestWithoutCodeIsHeldUntilTheGatewayExitsWithZero) {
    build();
    start();
    driver().request_exit();
    ASSERT_TRUE(driver().pump_until([&] { return driver().exit_code().has_value(); }));
    EXPECT_EQ(*driver().exit_code(), 0);
    EXPECT_EQ(driver().emitted("app-exit-started").size(), 1u);

    const auto text = log_text();
    const size_t first = position_of(text, "Exit requested code=None");
    const size_t decision =
        position_of(text, "Gateway shutdown decision for exit request shutdown_started=true prevent_exit=true");
    const size_t second = position_of(text, "Exit requested code=Some(0)");
    const size_t skipped = position_of(
        text, "Gateway async shutdown skipped because the exit request already carries an explicit exit code code=Some(0)");
    const size_t final_exit = position_of(text, "Application exiting; running final cleanup hooks");
    const size_t cleanup = position_of(text, "[Gateway] Running final agent cleanup during app exit");
    EXPECT_LT(first, decision);
    EXPECT_LT(decision, second);
    EXPECT_LT(second, skipped);
    EXPECT_LT(skipped, final_exit);
    EXPECT_LT(final_exit, cleanup);
}

TEST_F(Exit, RequestWithCodeIsNeverHeldAndSkipsTheGateway) {
    for (int code : {0, 3, 2147483647}) {
        SCOPED_TRACE(code);
        TearDown();
        SetUp();
        build();
        start();
        handle().exit(code);
        ASSERT_TRUE(driver().pump_until([&] { return driver().exit_code().has_value(); }));
        EXPECT_EQ(*driver().exit_code(), code);
        EXPECT_TRUE(driver().emitted("app-exit-started").empty());
        EXPECT_EQ(log_lines_with("Gateway shutdown decision").size(), 0u);
        EXPECT_EQ(log_lines_with("Gateway async shutdown skipped").size(), 1u);
    }
}

TEST_F(Exit, RequestDuringAShutdownInProgressExitsAtOnce) {
    build();
    start();
    gateway::EXIT_IN_PROGRESS.store(true);
    driver().request_exit();
    ASSERT_TRUE(driver().exit_code());
    EXPECT_EQ(*driver().exit_code(), 0);
    EXPECT_EQ(log_lines_with("shutdown_started=false prevent_exit=false").size(), 1u);
    EXPECT_EQ(log_lines_with("Shutdown is already in progress; current exit request will continue").size(), 1u);
    EXPECT_EQ(log_lines_with("Running final agent cleanup during app exit").size(), 1u);
}

TEST_F(Exit, TrayQuitStartsTheGatewayShutdownWithoutAnExitRequest) {
    build();
    start();
    ASSERT_TRUE(driver().click_menu("orvia_tray_quit"));
    ASSERT_TRUE(driver().pump_until([&] { return driver().exit_code().has_value(); }));
    EXPECT_EQ(driver().emitted("app-request-exit").size(), 1u);
    EXPECT_EQ(driver().emitted("app-exit-started").size(), 1u);
    EXPECT_EQ(log_lines_with("Received the app-request-exit event from the tray").size(), 1u);
    EXPECT_EQ(log_lines_with("Exit requested code=None").size(), 0u);
    EXPECT_EQ(log_lines_with("Exit requested code=Some(0)").size(), 1u);
}

// The final exit takes the sleep-prevention lock before the gateway's clean-up runs: while a
// helper holds that lock, the clean-up has not happened; once it lets go, the inhibitor is
// closed and then the clean-up runs.
TEST_F(Exit, FinalExitReleasesSleepPreventionBeforeGatewayCleanup) {
    build();
    start();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    auto state = handle().try_state<misc::PowerSleepState>();
    ASSERT_TRUE(state);
    state->blocker.emplace(fds[1]);

    std::atomic<bool> cleanup_seen_while_held{true};
    // The helper holds the state's lock (a mutex is unlocked by the thread that locked it).
    std::promise<void> holding;
    std::thread helper([&] {
        std::unique_lock lock(state->mutex);
        holding.set_value();
        while (log_lines_with("Application exiting; running final cleanup hooks").empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cleanup_seen_while_held = gateway::EXIT_IN_PROGRESS.load() ||
                                  !log_lines_with("Running final agent cleanup").empty();
        lock.unlock();
    });
    holding.get_future().wait();
    handle().exit(5);
    ASSERT_TRUE(driver().pump_until([&] { return driver().exit_code().has_value(); }));
    helper.join();
    EXPECT_FALSE(cleanup_seen_while_held);
    EXPECT_FALSE(state->blocker.has_value());
    char byte;
    EXPECT_EQ(read(fds[0], &byte, 1), 0) << "the inhibitor descriptor is closed";
    close(fds[0]);
    EXPECT_EQ(log_lines_with("Running final agent cleanup during app exit").size(), 1u);
}

TEST_F(Exit, FinalExitWithoutPreventionOrWithoutItsStateStillCleansUp) {
    build();
    start();
    handle().exit(0);
    ASSERT_TRUE(driver().pump_until([&] { return driver().exit_code().has_value(); }));
    EXPECT_EQ(log_lines_with("Running final agent cleanup during app exit").size(), 1u);

    TearDown();
    SetUp();
    shell::Builder builder;  // every plugin but desktop services: no sleep state managed
    for (const auto& entry : plugin_table())
        if (entry.name != "misc") builder.plugin(entry.make(options));
    build(std::move(builder));
    start();
    handle().exit(0);
    ASSERT_TRUE(driver().pump_until([&] { return driver().exit_code().has_value(); }));
    EXPECT_EQ(log_lines_with("Running final agent cleanup during app exit").size(), 1u);
}

}  // namespace
}  // namespace orvia_lib::testing
