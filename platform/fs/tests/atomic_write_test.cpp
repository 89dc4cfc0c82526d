// The atomic writer reports what happened: once the rename has put the new content in place
// the write succeeded, and a folder that cannot be flushed afterwards is a warning.

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/tests/temp_folder.hpp"

namespace orvia::files::testing {
namespace {

TEST(WriteAtomically, AFolderFlushFailingAfterTheRenameIsAWarningNotAFailure) {
    TempFolder work;
    // Nobody may create and rename in this folder but not open it for reading, so the flush of
    // the folder (an open, then fsync) fails once the new file is already in place.
    const std::string folder = work / "write-only";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
    ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);
    const std::string target = folder + "/notes.md";
    spill(target, "old");
    ASSERT_EQ(::chown(target.c_str(), NOBODY, NOBODY), 0);

    const std::string told = as_nobody([&] {
        std::vector<std::string> warnings;
        auto written = write_atomically(target, "new", UMASKED_FILE,
                                        [&](const std::string& warning) { warnings.push_back(warning); });
        std::string out = written ? "ok" : "failed: " + written.error().text;
        for (const auto& warning : warnings) out += "\nwarning: " + warning;
        return out;
    });
    EXPECT_EQ(told, "ok\nwarning: \"" + target +
                        "\" was replaced, but its folder could not be flushed to disk: Permission denied (os error 13)");
    EXPECT_EQ(slurp(target), "new");
}

TEST(WriteAtomically, AFailureBeforeTheRenameKeepsTheOldFileAndWarnsOfNothing) {
    TempFolder work;
    std::filesystem::create_directories(work / "target/inner");
    std::vector<std::string> warnings;
    auto written = write_atomically(work / "target", "x", UMASKED_FILE,
                                    [&](const std::string& warning) { warnings.push_back(warning); });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EISDIR);
    EXPECT_EQ(written.error().text, "Is a directory (os error 21)");
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work.path()), {}), 1);
}

TEST(CopyAtomically, ReplacesWithTheSourceAtItsModeAndLeavesAnOpenReaderTheOldFile) {
    TempFolder work;
    const std::string source = work / "source", target = work / "bin/host";
    std::string content;
    for (int i = 0; content.size() < 700000; ++i) content += std::to_string(i) + ',';
    spill(source, content);
    std::filesystem::create_directories(work / "bin");
    spill(target, "old host");
    Descriptor reader(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    Descriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader && from);

    auto copied = copy_atomically(from.get(), target, FileModes{0755, std::nullopt});
    ASSERT_TRUE(copied) << copied.error().text;
    EXPECT_EQ(slurp(target), content);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    char old[16] = {};
    EXPECT_EQ(std::string(old, static_cast<std::size_t>(::pread(reader.get(), old, sizeof old, 0))), "old host");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work / "bin"), {}), 1) << "no temporary file left";

    // A source that cannot be read leaves the target as it was.
    Descriptor folder(::open(work.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto failed = copy_atomically(folder.get(), target);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, EISDIR);
    EXPECT_EQ(slurp(target), content);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work / "bin"), {}), 1);
}

}  // namespace
}  // namespace orvia::files::testing
