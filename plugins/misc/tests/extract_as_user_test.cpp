// extract_zip as an ordinary user (the tests run as root), beside Info-ZIP's unzip run as the same
// user: a 0311 destination of the user's and an existing 0311 subfolder extract as they do there;
// a writable file in a folder the user may not change (0555) is written in place, as the
// command's create-or-truncate does (unzip deletes the old file first and is refused there).

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/fs/tests/temp_folder.hpp"
#include "platform/shell/plugins/support/spawn.hpp"
#include "plugins/misc/tests/fixture.hpp"
#include "plugins/misc/zip_commands.hpp"

namespace orvia::misc::testing {
namespace {

using files::testing::as_nobody;
using files::testing::NOBODY;

void owned_by_nobody(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// unzip's exit status as user nobody, 0 when it extracted everything.
int unzip_as_nobody(const fs::path& archive, const fs::path& destination) {
    auto ran = shell::stock::run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unzip", "-q",
                                          "-o", archive.string(), "-d", destination.string()},
                                         std::chrono::seconds(30));
    return ran ? ran->exit_code : -1;
}

// Info-ZIP's zip run in `work`/made with `arguments`, making `work`/in.zip, readable by all.
bool zip_made(const fs::path& work, const std::string& arguments) {
    auto ran = shell::stock::run_program({"sh", "-c", "cd " + (work / "made").string() + " && zip -q " + arguments},
                                         std::chrono::seconds(30));
    if (!ran || ran->exit_code != 0) return false;
    fs::permissions(work / "in.zip", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    return true;
}

std::string extract_as_nobody(const fs::path& archive, const fs::path& destination) {
    return as_nobody([&] {
        auto extracted = extract_zip_sync(archive.string(), destination.string());
        return extracted ? "answered " + *extracted : extracted.error().message;
    });
}

TEST(ExtractZipAsUser, FoldersThatMayBeEnteredButNotListedExtractAsWithUnzip) {
    TempFolder work;
    fs::permissions(work.path(), fs::perms::all);
    fs::create_directories(work / "made/sub/deeper");
    spill(work / "made/a.txt", "one");
    spill(work / "made/sub/deeper/b.txt", "two");
    ASSERT_TRUE(zip_made(work.path(), "-r ../in.zip ."));

    for (const char* tool : {"ours", "unzip"}) {
        SCOPED_TRACE(tool);
        const fs::path drop = work / (std::string(tool) + "-drop"), out = work / (std::string(tool) + "-out");
        fs::create_directories(drop);
        owned_by_nobody(drop, 0311);
        fs::create_directories(out / "sub");
        owned_by_nobody(out, 0755);
        owned_by_nobody(out / "sub", 0311);
        for (const auto& destination : {drop, out}) {
            if (std::string(tool) == "ours")
                EXPECT_EQ(extract_as_nobody(work / "in.zip", destination), "answered " + destination.string());
            else
                EXPECT_EQ(unzip_as_nobody(work / "in.zip", destination), 0);
            EXPECT_EQ(slurp(destination / "a.txt"), "one") << destination;
            EXPECT_EQ(slurp(destination / "sub/deeper/b.txt"), "two") << destination;
        }
    }
}

TEST(ExtractZipAsUser, AWritableFileInAFolderTheUserMayNotChangeIsWrittenInPlace) {
    TempFolder work;
    fs::permissions(work.path(), fs::perms::all);
    fs::create_directories(work / "made");
    spill(work / "made/a.txt", "new content");
    ASSERT_TRUE(zip_made(work.path(), "../in.zip a.txt"));
    fs::create_directories(work / "locked");
    spill(work / "locked/a.txt", "old");
    owned_by_nobody(work / "locked/a.txt", 0644);
    owned_by_nobody(work / "locked", 0555);
    struct stat before {};
    ASSERT_EQ(::stat((work / "locked/a.txt").c_str(), &before), 0);

    EXPECT_NE(unzip_as_nobody(work / "in.zip", work / "locked"), 0) << "unzip removes the old file first";
    EXPECT_EQ(slurp(work / "locked/a.txt"), "old");
    EXPECT_EQ(extract_as_nobody(work / "in.zip", work / "locked"), "answered " + (work / "locked").string());
    EXPECT_EQ(slurp(work / "locked/a.txt"), "new content");
    struct stat after {};
    ASSERT_EQ(::stat((work / "locked/a.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, NOBODY);
}

}  // namespace
}  // namespace orvia::misc::testing
