// The real program with the GTK backend, each start in a fresh home, ended by SIGTERM at a random
// moment of its start-up or first seconds: every start must end through the orderly exit. A crash
// here once came from a variable published while the toolkit read the environment.

#include "tests/app/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace orvia::app_test {
namespace {

using namespace std::chrono_literals;

constexpr int STARTS = 20;

std::string describe(int status) {
    if (status >= 0) return "exit status " + std::to_string(status);
    return std::string("killed by ") + ::strsignal(-status);
}

// Whether the program's own code has taken charge of SIGTERM (blocked or caught). Before that the
// dynamic loader is still at work and no program can take a signal; under a sanitizer that lasts
// hundreds of milliseconds.
bool takes_sigterm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const unsigned long long bit = 1ull << (SIGTERM - 1);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0)
            if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
    return false;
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
        const auto spawned = std::chrono::steady_clock::now();
        const auto loader_bound = spawned + 30s;
        while (!takes_sigterm(child.pid()) && std::chrono::steady_clock::now() < loader_bound)
            std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(takes_sigterm(child.pid())) << "start " << start << " never took charge of SIGTERM";
        // The random moment is the point of the test, not a wait for an event.
        const auto delay = std::chrono::milliseconds(delay_ms(random));
        const auto left = delay - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - spawned);
        const bool ended_early = child.wait(std::max(left, std::chrono::milliseconds(0))).has_value();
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
