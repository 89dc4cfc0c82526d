// Extraction as an ordinary user (the tests run as root, who passes every permission check):
// folders are only passed, so one that may be entered but not listed is no obstacle; an existing
// file is written in place, so a folder the user may not change still takes it; and the archive
// being read is never the file that gets truncated.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/fs/tests/temp_folder.hpp"
#include "platform/zip/extract.hpp"
#include "platform/zip/tests/support.hpp"

namespace orvia::zip {
namespace {

using files::testing::as_nobody;
using files::testing::NOBODY;
using testing::assemble;
using testing::make_entry;
using testing::TempDir;

const std::string DENIED = "Permission denied (os error 13)";

void folder_of_nobody(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void file_of_nobody(const std::string& path, const std::string& content, mode_t mode) {
    testing::write_file(path, content);
    ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

ino_t inode_of(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string extract_as_nobody(const std::string& archive, const std::string& destination) {
    return as_nobody([&] {
        auto extracted = extract_archive(archive, destination, {});
        return extracted ? "extracted " + std::to_string(*extracted) : extracted.error().message;
    });
}

TEST(ExtractAsUser, FoldersThatMayBeEnteredButNotListedAreNoObstacle) {
    struct Case {
        std::string what;
        std::function<void(const TempDir&)> prepare;  // makes "dest" and what stands in it
    };
    const std::vector<Case> cases{
        {"the destination is the user's own 0311 folder", [](const TempDir& dir) { folder_of_nobody(dir / "dest", 0311); }},
        {"an existing subfolder is 0311",
         [](const TempDir& dir) {
             folder_of_nobody(dir / "dest", 0755);
             folder_of_nobody(dir / "dest/sub", 0311);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        c.prepare(dir);
        testing::write_file(dir / "in.zip", assemble({make_entry("a.txt", "one", 8), make_entry("sub/", ""),
                                                      make_entry("sub/b.txt", "two", 8),
                                                      make_entry("sub/deeper/c.txt", "three"), make_entry("z.txt", "z")}));
        EXPECT_EQ(extract_as_nobody(dir / "in.zip", dir / "dest"), "extracted 5");
        EXPECT_EQ(testing::read_file(dir / "dest/a.txt"), "one");
        EXPECT_EQ(testing::read_file(dir / "dest/sub/b.txt"), "two");
        EXPECT_EQ(testing::read_file(dir / "dest/sub/deeper/c.txt"), "three");
        EXPECT_EQ(testing::read_file(dir / "dest/z.txt"), "z");
    }
}

TEST(ExtractAsUser, AnExistingFileIsWrittenInPlace) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    testing::write_file(dir / "in.zip", assemble({make_entry("a.txt", "new content", 8)}));

    // A writable file in a folder the user may not change: truncated and written, same inode.
    folder_of_nobody(dir / "locked", 0755);
    file_of_nobody(dir / "locked/a.txt", "old", 0644);
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
    const ino_t before = inode_of(dir / "locked/a.txt");
    EXPECT_EQ(extract_as_nobody(dir / "in.zip", dir / "locked"), "extracted 1");
    EXPECT_EQ(testing::read_file(dir / "locked/a.txt"), "new content");
    EXPECT_EQ(inode_of(dir / "locked/a.txt"), before);

    // A read-only file of the user's: the truncate is refused, and the file is kept as it was.
    folder_of_nobody(dir / "open", 0755);
    file_of_nobody(dir / "open/a.txt", "old", 0444);
    EXPECT_EQ(extract_as_nobody(dir / "in.zip", dir / "open"),
              "Failed to create file \"" + dir / "open/a.txt" + "\": " + DENIED);
    EXPECT_EQ(testing::read_file(dir / "open/a.txt"), "old");
    EXPECT_EQ(dir.tree().count("open/a.txt"), 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "open"), {}), 1) << "no temporary left";
}

TEST(ExtractAsUser, TheArchiveBeingReadIsNeverTruncated) {
    // Its own name in a folder the user may not change: the entry cannot be written beside it,
    // and the archive keeps every byte.
    {
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        folder_of_nobody(dir / "locked", 0755);
        const std::string archive = assemble({make_entry("self.zip", "inner", 8), make_entry("after.txt", "after")});
        file_of_nobody(dir / "locked/self.zip", archive, 0644);
        ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
        EXPECT_EQ(extract_as_nobody(dir / "locked/self.zip", dir / "locked"),
                  "Failed to create file \"" + dir / "locked/self.zip" + "\": " + DENIED);
        EXPECT_EQ(testing::read_file(dir / "locked/self.zip"), archive);
    }
    // Another name of the archive's file (a hard link) in the destination: the entry gets a new
    // file there, and the archive is read to its end from the file it was opened as.
    {
        TempDir dir;
        const std::string archive = assemble({make_entry("copy.zip", "inner", 8), make_entry("after.txt", "after")});
        testing::write_file(dir / "in.zip", archive);
        ASSERT_EQ(::mkdir((dir / "dest").c_str(), 0755), 0);
        ASSERT_EQ(::link((dir / "in.zip").c_str(), (dir / "dest/copy.zip").c_str()), 0);
        auto extracted = extract_archive(dir / "in.zip", dir / "dest", {});
        ASSERT_TRUE(extracted) << extracted.error().message;
        EXPECT_EQ(testing::read_file(dir / "dest/copy.zip"), "inner");
        EXPECT_EQ(testing::read_file(dir / "dest/after.txt"), "after");
        EXPECT_EQ(testing::read_file(dir / "in.zip"), archive);
        EXPECT_EQ(dir.tree(), (std::set<std::string>{"dest/", "dest/after.txt", "dest/copy.zip", "in.zip"}));
    }
}

}  // namespace
}  // namespace orvia::zip
