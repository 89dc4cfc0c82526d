// What the ZIP commands tell the log when they finish.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/misc/tests/fixture.hpp"
#include "plugins/windows/tests/log_capture.hpp"
#include "platform/zip/writer.hpp"

#include <fcntl.h>

namespace orvia::misc::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Runs the three ZIP commands over one small tree and checks the single summary each leaves in the
// log, with its paths and counts. The order matters, because both extractions read archives packed
// earlier in the test. The capture exists before the first command runs, and the archives are
// written beside src, not inside it, so they cannot raise the counts.
TEST_F(MiscTest, ZipCommandsLogWhatTheyMade) {
    windows::testing::LogCapture log;
    fs::create_directories(work / "src/empty");
    spill(work / "src/a.txt", "a");
    spill(work / "src/b.txt", "b");
    ASSERT_TRUE(misc("zip_directory", {{"sourceDir", at("src")}, {"outputZipPath", at("all.zip")}}));
    ASSERT_TRUE(misc("zip_directory", {{"sourceDir", at("src/empty")}, {"outputZipPath", at("none.zip")}}));
    ASSERT_TRUE(misc("create_recent_files_zip", {{"sourceDir", at("src")}, {"outputPath", at("recent.zip")}, {"lookbackDays", 3}}));
    ASSERT_TRUE(misc("extract_zip", {{"zipPath", at("all.zip")}, {"destDir", at("out")}}));
    ASSERT_TRUE(misc("extract_zip", {{"zipPath", at("none.zip")}, {"destDir", at("out-empty")}}));
    // An archive without entries still has to produce its destination folder.
    EXPECT_TRUE(fs::is_directory(work / "out-empty"));

    const auto lines = log.lines("misc");
    auto info = [](const std::string& text) { return HasSubstr("misc::commands: " + text); };
    // Two files, not three items: the folder src/empty adds nothing to the count, here or in the
    // extraction's entries.
    EXPECT_THAT(lines, Contains(info("Directory ZIP created: " + at("src") + " -> " + at("all.zip") + " (2 files)")));
    EXPECT_THAT(lines, Contains(info("Directory ZIP created: " + at("src/empty") + " -> " + at("none.zip") + " (0 files)")));
    EXPECT_THAT(lines, Contains(info("Recent files ZIP created: " + at("src") + " -> " + at("recent.zip") + " (2 files, 3 days)")));
    EXPECT_THAT(lines, Contains(info("ZIP extraction completed: " + at("all.zip") + " -> " + at("out") + " (2 entries)")));
    EXPECT_THAT(lines, Contains(info("ZIP extraction completed: " + at("none.zip") + " -> " + at("out-empty") + " (0 entries)")));
    // A warning from any of the five runs, such as one about a skipped file, fails the test here.
    for (const auto& line : lines) EXPECT_THAT(line, ::testing::StartsWith("INFO")) << line;
}

}  // namespace
}  // namespace orvia::misc::testing
