// The real program with the GTK backend, each start in a fresh home, ended by SIGTERM at a random
// moment of its start-up or first seconds: every start must end through the orderly exit. A crash
// here once came from a variable published while the toolkit read the environment.

#include "tests/app/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

namespace orvia::app_test {
namespace {

using namespace std::chrono_literals;

constexpr int STARTS = 20;

std::string describe(int status) {
    if (status >= 0) return "exit status " + std::to_string(status);
    return std::string("killed by ") + ::strsignal(-status);
}

TEST(GtkStarts, EveryStartEndedBySigtermExitsCleanly) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/virtual-display";
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_ms(200, 3000);
    int failures = 0;
    for (int start = 0; start < STARTS; ++start) {
        Home home;
        Child child(home, {ORVIA_PROGRAM}, "gtk");
        ASSERT_GT(child.pid(), 0);
        // The random moment is the point of the test, not a wait for an event.
        const auto delay = std::chrono::milliseconds(delay_ms(random));
        const bool ended_early = child.wait(delay).has_value();
        ASSERT_FALSE(ended_early) << "start " << start << " ended by itself:\n" << home.log_text();
        ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
        const auto status = child.wait(30s);
        ASSERT_TRUE(status) << "start " << start << " did not end within 30 s of SIGTERM";
        if (*status != 0) {
            ++failures;
            ADD_FAILURE() << "start " << start << " (SIGTERM after " << delay.count() << " ms, seed " << seed
                          << "): " << describe(*status);
        }
    }
    EXPECT_EQ(failures, 0) << failures << " of " << STARTS << " starts did not exit cleanly";
}

}  // namespace
}  // namespace orvia::app_test
