/*
 * Checks write_file_atomically and read_whole_file on real files, with a fresh TempFolder for each
 * test. Several tests write, then compare the content, the mode bits and the number of entries in
 * the folder, since a leftover temporary file shows up as an extra entry. The last test forks a
 * writer that rewrites one file without pause, kills it after growing delays and reads what is
 * left.
 */
#include "platform/shell/plugins/support/atomic_file.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "platform/shell/plugins/support/tests/temp_folder.hpp"

namespace orvia::shell::stock {
namespace {

using testing::mode_of;
using testing::slurp;
using testing::spill;
using testing::TempFolder;

// Counts the direct entries only, so what lies inside a subfolder is not included. The `{}` is a
// default directory_iterator, which serves as the end.
size_t entries_in(const std::filesystem::path& folder) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
    TempFolder temp;
    const auto file = temp / "state.json";
    // The longer old text matters: overwriting in place without truncating would leave its tail
    // behind "new".
    spill(file, "old content that is longer than the new one");
    ASSERT_TRUE(write_file_atomically(file, "new").ok());
    EXPECT_EQ(slurp(file), "new");
    EXPECT_EQ(mode_of(file), 0644u);
    EXPECT_EQ(entries_in(temp.path()), 1u);
}

TEST(AtomicFile, CreatesMissingFoldersForANewFile) {
    TempFolder temp;
    const auto file = temp.path() / "a" / "b" / "c.json";
    ASSERT_TRUE(write_file_atomically(file, "{}").ok());
    EXPECT_EQ(slurp(file), "{}");
}

TEST(AtomicFile, SecretFileIsPrivateInAPrivateFolder) {
    TempFolder temp;
    const auto fresh = temp.path() / "fresh" / "auth.json";
    ASSERT_TRUE(write_file_atomically(fresh, "{\"token\":\"t\"}", SECRET_FILE).ok());
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(mode_of(fresh.parent_path()), 0700u);

    // A folder someone else could list is narrowed before the secret lands in it.
    const auto open_folder = temp.path() / "shared";
    ASSERT_EQ(::mkdir(open_folder.c_str(), 0755), 0);
    ASSERT_TRUE(write_file_atomically(open_folder / "auth.json", "{}", SECRET_FILE).ok());
    EXPECT_EQ(mode_of(open_folder), 0700u);
    EXPECT_EQ(mode_of(open_folder / "auth.json"), 0600u);
}

TEST(AtomicFile, FailureKeepsTheOldFileAndCleansUp) {
    TempFolder temp;
    const auto blocker = temp / "not-a-folder";
    spill(blocker, "x");
    auto written = write_file_atomically(blocker / "file.json", "{}");
    ASSERT_FALSE(written.ok());
    // The text comes from errno 17, EEXIST.
    EXPECT_EQ(written.error().message, "File exists (os error 17)");  // a file where the folder must be

    // Replacing a folder by a file fails at the rename: the temporary sibling must go away.
    const auto folder_in_the_way = temp / "target";
    std::filesystem::create_directory(folder_in_the_way);
    spill(folder_in_the_way / "inner", "keep");
    EXPECT_FALSE(write_file_atomically(folder_in_the_way, "{}").ok());
    EXPECT_EQ(slurp(folder_in_the_way / "inner"), "keep");
    // The two entries are "not-a-folder" and "target"; a temporary sibling left behind would be
    // the third.
    EXPECT_EQ(entries_in(temp.path()), 2u);
}

TEST(AtomicFile, RefusesPathsWithNulBytes) {
    TempFolder temp;
    // The explicit length 2 keeps the NUL and the "b"; without it the string would be built up to
    // the NUL and stay empty.
    std::string path = (temp / "a").string() + std::string("\0b", 2);
    auto written = write_file_atomically(path, "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, "path contains a NUL byte");
    // A system call reads a path only up to the NUL and would have created "a", so the folder must
    // still be empty.
    EXPECT_EQ(entries_in(temp.path()), 0u);
}

TEST(AtomicFile, ReadWholeFileTellsMissingFromUnreadable) {
    TempFolder temp;
    auto missing = read_whole_file(temp / "missing");
    ASSERT_TRUE(missing.ok());
    // Two layers: the outer result says whether reading worked, the inner optional whether there
    // was a file.
    EXPECT_FALSE(missing->has_value());
    EXPECT_FALSE(read_whole_file(temp.path()).ok());  // a folder cannot be read as a file
}

// A writer killed at any moment leaves the old file or the new one, whole.
TEST(AtomicFile, WriterKilledMidWayNeverLeavesATornFile) {
    TempFolder temp;
    const auto file = temp / "store.json";
    // 4 MiB each, so that a kill has a fair chance of landing inside a write, and of different
    // letters, so that a mixture equals neither.
    const std::string old_content(4 << 20, 'a');
    const std::string new_content(4 << 20, 'b');
    ASSERT_TRUE(write_file_atomically(file, old_content).ok());

    for (int round = 0; round < 12; ++round) {
        pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            for (int i = 0;; ++i) {
                // Even turns write the new content, odd ones the old. _exit skips the exit
                // handlers and buffers inherited from the test process, and its status 3 makes
                // WIFSIGNALED false below.
                if (!write_file_atomically(file, i % 2 ? old_content : new_content).ok()) ::_exit(3);
            }
        }
        // From 5 ms in round 0 to 82 ms in round 11, so the kills fall at different points of the
        // write.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
        ::kill(writer, SIGKILL);
        int status = 0;
        // Reaping comes before reading: once waitpid returns, the writer can no longer change the
        // file.
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: a write failed";

        const std::string seen = slurp(file);
        ASSERT_TRUE(seen == old_content || seen == new_content)
            << "round " << round << ": torn file of " << seen.size() << " bytes";
    }
}

}  // namespace
}  // namespace orvia::shell::stock
