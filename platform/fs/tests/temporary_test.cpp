// Our temporaries carry a marker of ours, so the clean-up after a write never takes a user's own
// file for a leftover; and a folder found clean is not listed again by this process.

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/temporary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/tests/temp_folder.hpp"

namespace orvia::files::testing {
namespace {

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void age(const std::string& path, std::chrono::seconds by) { ASSERT_TRUE(make_older(path, by)) << path; }

void plant_stale(const std::string& path) {
    spill(path, "left by a killed writer");
    age(path, std::chrono::minutes(10));
}

TEST(Temporaries, AUserFileNamedLikeATemporarySurvivesWhileOurStaleOnesGo) {
    TempFolder work;
    spill(work / "notes.md", "old");
    // A user's files: the shape of a temporary, but not our marker, however old.
    const std::vector<std::string> users{".notes.md.42.7.tmp", ".other.md.1.2.tmp", ".notes.md.orvia-tmp.x.2.tmp"};
    for (const auto& name : users) plant_stale(work / name);
    // Ours, left by killed writers of this file and of another one.
    plant_stale(work / ".notes.md.orvia-tmp.41.1700000000000000000.tmp");
    plant_stale(work / ".other.md.orvia-tmp.41.1700000000000000001.tmp");
    // Ours and still written: its writer holds the lock, however long it has been idle.
    Descriptor folder(::open(work.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto live = create_temporary(folder.get(), "notes.md", 0666);
    ASSERT_TRUE(live) << live.error().text;
    age(work / live->name, std::chrono::minutes(10));

    ASSERT_TRUE(write_atomically(work / "notes.md", "new", UMASKED_FILE));
    EXPECT_EQ(slurp(work.path() / "notes.md"), "new");
    std::vector<std::string> expected = users;
    expected.push_back("notes.md");
    expected.push_back(live->name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(work.path()), expected);
    for (const auto& name : users) EXPECT_EQ(slurp(work / name), "left by a killed writer") << name;
}

TEST(Temporaries, AFolderFoundCleanIsNotListedOnEveryWrite) {
    TempFolder work;
    std::filesystem::create_directories(work.path() / "busy");
    std::filesystem::create_directories(work.path() / "fresh");
    const std::string busy = work / "busy";
    ASSERT_TRUE(write_atomically(busy + "/a.json", "1", UMASKED_FILE));  // finds the folder clean

    // A later leftover in that folder stays for this process: the next writes do not list it.
    const std::string later = busy + "/.a.json.orvia-tmp.41.1700000000000000000.tmp";
    plant_stale(later);
    ASSERT_TRUE(write_atomically(busy + "/a.json", "2", UMASKED_FILE));
    ASSERT_TRUE(write_atomically(busy + "/b.json", "3", UMASKED_FILE));
    EXPECT_TRUE(std::filesystem::exists(later)) << "the clean folder was listed again";

    // A folder this process has not found clean yet is listed at its first write.
    const std::string other = work / "fresh/.c.json.orvia-tmp.41.1700000000000000000.tmp";
    plant_stale(other);
    ASSERT_TRUE(write_atomically(work / "fresh/c.json", "4", UMASKED_FILE));
    EXPECT_FALSE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace orvia::files::testing
