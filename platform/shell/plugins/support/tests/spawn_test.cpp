#include "platform/shell/plugins/support/spawn.hpp"

#include <gtest/gtest.h>

namespace orvia::shell::stock {
namespace {

TEST(RunProgram, CollectsOutputAndExitStatus) {
    auto ran = run_program({"sh", "-c", "printf 'one\\ntwo'; exit 7"});
    ASSERT_TRUE(ran.ok()) << ran.error().message;
    EXPECT_EQ(ran->out, "one\ntwo");
    EXPECT_EQ(ran->exit_code, 7);
}

TEST(RunProgram, ChildSeesOnlyTheStandardDescriptors) {
    auto ran = run_program({"sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"});
    ASSERT_TRUE(ran.ok());
    // 0, 1, 2 and the descriptor ls uses to read the folder.
    EXPECT_EQ(ran->out, "0 1 2 3 ");
}

TEST(RunProgram, StalledProgramIsKilledAtTheTimeOut) {
    const auto started = std::chrono::steady_clock::now();
    auto ran = run_program({"sleep", "20"}, std::chrono::milliseconds(200));
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().message, "sleep did not finish in time");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(RunProgram, MissingProgramIsAnError) {
    auto ran = run_program({"orvia-no-such-program"});
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().message, "Failed to start orvia-no-such-program: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvia::shell::stock
