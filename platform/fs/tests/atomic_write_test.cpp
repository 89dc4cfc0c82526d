// The atomic writer reports what happened: once the rename has put the new content in place
// the write succeeded, and a folder that cannot be flushed afterwards is a warning.

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/descriptor.hpp"
#include "platform/fs/temporary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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


std::vector<std::string> temporaries_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void age(const std::string& path, std::chrono::seconds by) { ASSERT_TRUE(make_older(path, by)) << path; }

TEST(WriteAtomically, ANameAtTheLengthLimitStillGetsATemporary) {
    TempFolder work;
    const std::string target = work / std::string(255, 'n');
    ASSERT_TRUE(write_atomically(target, "long", UMASKED_FILE));
    EXPECT_EQ(slurp(target), "long");
    const std::string temp = std::filesystem::path(atomic_temp_path(target)).filename().string();
    EXPECT_EQ(temp.size(), 255u);
    EXPECT_TRUE(is_temporary_name(temp, std::string(255, 'n')));
    EXPECT_FALSE(is_temporary_name(temp, std::string(255, 'm')));
    EXPECT_TRUE(is_temporary_name(".notes.md.orvia-tmp.12.34.tmp", "notes.md"));
    EXPECT_FALSE(is_temporary_name(".notes.md.orvia-tmp.12.tmp", "notes.md"));
    EXPECT_FALSE(is_temporary_name(".notes.orvia-tmp.12.34.tmp", "notes.md"));
    // The shape alone, without our marker, is a name any user file may have.
    EXPECT_FALSE(is_temporary_name(".notes.md.12.34.tmp", "notes.md"));
    EXPECT_FALSE(is_temporary_name(".notes.md.12.34.tmp"));
}

// A writer killed half-way leaves its temporary; the next write of the same target clears it,
// but never the temporary of a writer that is still at work, however long it has been idle.
TEST(WriteAtomically, ClearsAKilledWritersTemporaryAndLeavesALiveOnesAlone) {
    TempFolder work;
    const std::string target = work / "notes.md";
    spill(target, "old");
    int feed[2];
    ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(feed[1]);
        // Waits for content that never comes, holding its temporary open.
        (void)copy_atomically(feed[0], target, UMASKED_FILE);
        ::_exit(0);
    }
    ::close(feed[0]);
    std::vector<std::string> live;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         live.empty() && std::chrono::steady_clock::now() < deadline;)
        live = temporaries_in(work.path());
    ASSERT_EQ(live.size(), 1u);
    age(work / live[0], std::chrono::minutes(10));
    // Not ours to touch: another target's temporary, a fresh leftover, a name we never make.
    const std::vector<std::string> foreign{".other.md.1.2.tmp", ".notes.md.1.3.tmp", ".notes.md.x.3.tmp"};
    for (const auto& name : foreign) spill(work / name, "");
    age(work / foreign[0], std::chrono::minutes(10));
    age(work / foreign[2], std::chrono::minutes(10));

    ASSERT_TRUE(write_atomically(target, "second", UMASKED_FILE));
    EXPECT_EQ(slurp(target), "second");
    std::vector<std::string> expected = foreign;
    expected.push_back(live[0]);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(temporaries_in(work.path()), expected) << "a live writer's temporary is left alone";

    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ::close(feed[1]);
    ASSERT_TRUE(write_atomically(target, "third", UMASKED_FILE));
    EXPECT_EQ(slurp(target), "third");
    expected.erase(std::find(expected.begin(), expected.end(), live[0]));
    EXPECT_EQ(temporaries_in(work.path()), expected) << "the killed writer's temporary is cleared";
}

}  // namespace
}  // namespace orvia::files::testing
