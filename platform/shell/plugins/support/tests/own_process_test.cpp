#include "platform/shell/plugins/support/own_process.hpp"
#include "platform/shell/plugins/support/spawn.hpp"
#include "platform/shell/plugins/support/tests/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvia::shell::stock {
namespace {

namespace fs = std::filesystem;

// A restart after an update starts the new program: the path the process began from, not what
// /proc/self/exe names once the program's folder was swapped.
TEST(OwnProcess, TheLaunchedProgramIsThePathItStartedFromAfterItsFolderIsSwapped) {
    testing::TempFolder home;
    const fs::path prefix = home.path() / "prefix";
    const fs::path fresh = home.path() / "fresh";
    for (const auto& folder : {prefix, fresh}) {
        fs::create_directories(folder / "bin");
        fs::copy_file(LAUNCHED_PROBE, folder / "bin" / "probe");
    }
    const fs::path aside = home.path() / "prefix.old";
    auto ran = run_program({(prefix / "bin" / "probe").string(), prefix.string(), aside.string(), fresh.string()});
    ASSERT_TRUE(ran.ok()) << ran.error().message;
    ASSERT_EQ(ran->exit_code, 0);
    EXPECT_EQ(ran->out, (prefix / "bin" / "probe").string() + "\n" + (aside / "bin" / "probe").string() + "\n");
}

}  // namespace
}  // namespace orvia::shell::stock
