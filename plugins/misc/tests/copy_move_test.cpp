// copy_file, move_path and remove_path on real files, with the sound forms: no copy onto the
// source itself, no move onto itself, into itself or onto its own ancestor, no endless descent
// through a link loop, and links out of the tree kept as links.

#include <sys/stat.h>
#include <sys/xattr.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs/tree_copy.hpp"
#include "plugins/misc/file_system.hpp"
#include "plugins/misc/tests/fixture.hpp"
#include "plugins/misc/tests/small_disk.hpp"

namespace orvia::misc::testing {
namespace {

using ::testing::ElementsAre;

TEST_F(MiscTest, CopyFileCopiesIntoTheFolderUnderItsOwnName) {
    spill(work / "a.txt", "content");
    fs::permissions(work / "a.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ::setxattr(at("a.txt").c_str(), "user.origin", "web", 3, 0);
    EXPECT_EQ(misc("copy_file", {{"src", at("a.txt")}, {"destDir", at("out/x")}}).value(), shell::JsonValue(at("out/x/a.txt")));
    EXPECT_EQ(slurp(work / "out/x/a.txt"), "content");
    EXPECT_EQ(mode_of(work / "out/x/a.txt"), 0640u);
    char origin[8] = {};
    EXPECT_EQ(::getxattr(at("out/x/a.txt").c_str(), "user.origin", origin, sizeof origin), 3);
    EXPECT_STREQ(origin, "web");

    spill(work / "a.txt", "second");
    EXPECT_EQ(misc("copy_file", {{"src", at("a.txt")}, {"destDir", at("out/x/")}}).value(), shell::JsonValue(at("out/x/a.txt")));
    EXPECT_EQ(slurp(work / "out/x/a.txt"), "second");
}

TEST_F(MiscTest, CopyFileFailuresInTheirOrder) {
    spill(work / "a.txt", "keep me");
    fs::create_directory(work / "folder");
    spill(work / "blocker", "");
    struct Case {
        std::string src, dest_dir, error;
    };
    const std::vector<Case> cases{
        {at("missing.txt"), at("never"), "Source file does not exist: " + at("missing.txt")},
        {at("a.txt/.."), at("never"), "Source file does not exist: " + at("a.txt/..")},
        {at("folder/.."), at("never"), "Failed to extract filename from: " + at("folder/..")},
        {at("a.txt"), at("blocker/sub"), "Failed to create destination directory " + at("blocker/sub") + ": Not a directory (os error 20)"},
        {at("folder"), at("made"), "Failed to copy file " + at("folder") + " -> \"" + at("made/folder") +
                                       "\": the source path is neither a regular file nor a symlink to a regular file"},
        // The destination is the source: refused before the truncation that would empty it.
        {at("a.txt"), work.path().string(), "Failed to copy file " + at("a.txt") + " -> \"" + at("a.txt") +
                                                "\": the source and the destination are the same file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        EXPECT_EQ(error_of("copy_file", {{"src", c.src}, {"destDir", c.dest_dir}}), c.error);
    }
    EXPECT_FALSE(fs::exists(work / "never"));
    EXPECT_TRUE(fs::is_directory(work / "made"));
    EXPECT_EQ(slurp(work / "a.txt"), "keep me");
}

// The destination of a failed copy is written in quoted form, whatever its name holds.
TEST_F(MiscTest, CopyFileQuotesHostileDestinationNames) {
    fs::create_directory(work / "src-folder");
    struct Case {
        std::string folder, quoted;
    };
    const std::vector<Case> cases{
        {"new\nline", "new\\nline"},
        {"tab\tand\"quote\\", "tab\\tand\\\"quote\\\\"},
        {"esc\x1b" "del\x7f", "esc\\u{1b}del\\u{7f}"},
        {"bad\xFF\xE2\x82" "A", "bad\\xFF\\xE2\\x82A"},
        {"zero\xE2\x80\x8Bwidth", "zero\\u{200b}width"},
        {"it's fine", "it's fine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(error_of("copy_file", {{"src", at("src-folder")}, {"destDir", at(c.folder)}}),
                  "Failed to copy file " + at("src-folder") + " -> \"" + work.path().string() + "/" + c.quoted +
                      "/src-folder\": the source path is neither a regular file nor a symlink to a regular file");
    }
    // A NUL cannot reach the system: the source does not exist as far as the command can tell.
    EXPECT_EQ(error_of("copy_file", {{"src", at("src-folder") + std::string("\0x", 2)}, {"destDir", at("d")}}),
              "Source file does not exist: " + at("src-folder") + std::string("\0x", 2));
}

TEST_F(MiscTest, MovePathReplacesWhatStandsAtTheDestination) {
    spill(work / "a", "A");
    spill(work / "b", "B");
    ASSERT_TRUE(misc("move_path", {{"src", at("a")}, {"dest", at("b")}}));
    EXPECT_FALSE(fs::exists(work / "a"));
    EXPECT_EQ(slurp(work / "b"), "A");

    fs::create_directories(work / "folder/deep");
    spill(work / "folder/deep/f", "");
    ASSERT_TRUE(misc("move_path", {{"src", at("b")}, {"dest", at("folder")}}));
    EXPECT_EQ(slurp(work / "folder"), "A");

    // Into a missing parent: a file cannot be moved there, a folder can.
    EXPECT_EQ(error_of("move_path", {{"src", at("folder")}, {"dest", at("none/x")}}),
              "Failed to copy file: No such file or directory (os error 2)");
    EXPECT_EQ(slurp(work / "folder"), "A");
    fs::create_directories(work / "tree/sub");
    spill(work / "tree/sub/f", "F");
    ASSERT_TRUE(misc("move_path", {{"src", at("tree")}, {"dest", at("none/x")}}));
    EXPECT_EQ(slurp(work / "none/x/sub/f"), "F");
    EXPECT_FALSE(fs::exists(work / "tree"));
    EXPECT_EQ(error_of("move_path", {{"src", at("tree")}, {"dest", at("y")}}), "Source path does not exist: " + at("tree"));
}

TEST_F(MiscTest, MovePathNeverDestroysItsOwnSource) {
    fs::create_directories(work / "tree/sub/deeper");
    spill(work / "tree/sub/f", "F");
    fs::create_symlink(work / "tree", work / "tree-link");
    struct Case {
        std::string src, dest, reason;
    };
    const std::vector<Case> cases{
        {at("tree"), at("tree"), "the destination is the source itself"},
        {at("tree"), at("tree/"), "the destination is the source itself"},
        {at("tree"), at("tree/sub/new"), "the destination lies inside the source"},
        {at("tree"), at("tree-link/sub/deeper"), "the destination lies inside the source"},
        {at("tree/sub"), at("tree"), "the destination holds the source"},
        {at("tree/sub/f"), at("tree"), "the destination holds the source"},
        {at("tree/sub/f"), at("tree/sub/./f"), "the destination is the source itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        EXPECT_EQ(error_of("move_path", {{"src", c.src}, {"dest", c.dest}}),
                  "Failed to move " + c.src + " -> " + c.dest + ": " + c.reason);
        EXPECT_EQ(slurp(work / "tree/sub/f"), "F");
    }
    // Moving the link itself onto the folder's name beside it is an ordinary move.
    ASSERT_TRUE(misc("move_path", {{"src", at("tree-link")}, {"dest", at("link2")}}));
    EXPECT_TRUE(fs::is_symlink(work / "link2"));
}

// A link's source is also what it names: moving it onto that folder or file, into it, or onto
// a folder holding it would remove or copy into the very thing the link leads to.
TEST_F(MiscTest, MovePathThroughALinkNeverDestroysWhatTheLinkNames) {
    // D lives on a file system of its own, so that a move from the working folder into it
    // cannot rename and falls back to the copy.
    SmallDisk other(work / "other", "size=8m,mode=0777");
    ASSERT_TRUE(other.mounted()) << "tmpfs could not be mounted, errno " << other.error();
    fs::create_directories(work / "other/D/sub");
    spill(work / "other/D/sub/kept", "D's content");
    spill(work / "f", "f's content");
    fs::create_symlink(work / "other/D", work / "to-D");
    fs::create_symlink(work / "f", work / "to-f");
    fs::create_symlink(work / "other/D/sub", work / "to-sub");
    struct Case {
        std::string src, dest, reason;
    };
    const std::vector<Case> cases{
        {at("to-D"), at("other/D"), "the destination is the source itself"},
        {at("to-f"), at("f"), "the destination is the source itself"},
        {at("to-D"), at("other/D/inner"), "the destination lies inside the source"},
        {at("to-sub"), at("other/D"), "the destination holds the source"},
        // With a trailing "/" the destination is what the link leads to.
        {at("other/D"), at("to-D") + "/", "the destination is the source itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src + " -> " + c.dest);
        EXPECT_EQ(error_of("move_path", {{"src", c.src}, {"dest", c.dest}}),
                  "Failed to move " + c.src + " -> " + c.dest + ": " + c.reason);
        EXPECT_FALSE(fs::is_symlink(work / "other/D"));
        EXPECT_EQ(slurp(work / "other/D/sub/kept"), "D's content");
        EXPECT_EQ(names_in(work / "other/D"), std::vector<std::string>{"sub"});
        EXPECT_EQ(slurp(work / "f"), "f's content");
        EXPECT_TRUE(fs::exists(fs::symlink_status(c.src)));
    }
}

TEST_F(MiscTest, RemovePathNeverFollowsLinks) {
    fs::create_directories(work / "outside");
    spill(work / "outside/precious", "P");
    fs::create_directories(work / "tree/sub");
    spill(work / "tree/sub/f", "");
    fs::create_symlink(work / "outside", work / "tree/sub/to-outside");
    fs::create_symlink(work / "outside", work / "folder-link");
    fs::create_symlink(work / "gone", work / "dangling");

    EXPECT_EQ(misc("remove_path", {{"path", at("missing")}}).value(), shell::JsonValue(nullptr));
    EXPECT_EQ(misc("remove_path", {{"path", at("dangling")}}).value(), shell::JsonValue(nullptr));
    EXPECT_TRUE(fs::is_symlink(work / "dangling"));
    ASSERT_TRUE(misc("remove_path", {{"path", at("folder-link")}}));
    EXPECT_FALSE(fs::is_symlink(work / "folder-link"));
    ASSERT_TRUE(misc("remove_path", {{"path", at("tree")}}));
    EXPECT_FALSE(fs::exists(work / "tree"));
    EXPECT_EQ(slurp(work / "outside/precious"), "P");
    ASSERT_TRUE(misc("remove_path", {{"path", at("outside/precious")}}));
    EXPECT_EQ(names_in(work / "outside"), std::vector<std::string>{});
    EXPECT_EQ(misc("remove_path", {{"path", at("outside") + std::string("\0", 1)}}).value(), shell::JsonValue(nullptr));
    EXPECT_TRUE(fs::exists(work / "outside"));
}

}  // namespace
}  // namespace orvia::misc::testing

namespace orvia::misc::testing {
namespace {

// The copy a move falls back to across file systems.
TEST(CopyDirRecursive, FollowsLinksInsideTheTreeButCopiesLoopsAndOutsideLinksAsLinks) {
    TempFolder work;
    fs::create_directories(work / "src/sub");
    spill(work / "src/sub/f", "F");
    spill(work / "secret", "S");
    fs::create_symlink("../sub/f", work / "src/sub/inner-link");
    fs::create_symlink(work / "secret", work / "src/outer-link");
    fs::create_symlink("..", work / "src/sub/loop");
    ASSERT_TRUE(files::copy_dir_recursive((work / "src").string(), (work / "dst/copy").string()));
    EXPECT_EQ(slurp(work / "dst/copy/sub/f"), "F");
    EXPECT_FALSE(fs::is_symlink(work / "dst/copy/sub/inner-link"));
    EXPECT_EQ(slurp(work / "dst/copy/sub/inner-link"), "F");
    ASSERT_TRUE(fs::is_symlink(work / "dst/copy/outer-link"));
    EXPECT_EQ(fs::read_symlink(work / "dst/copy/outer-link"), work / "secret");
    ASSERT_TRUE(fs::is_symlink(work / "dst/copy/sub/loop"));
    EXPECT_EQ(fs::read_symlink(work / "dst/copy/sub/loop"), "..");

    // A dangling link stops the copy, as a missing file would.
    fs::create_symlink(work / "gone", work / "src/dangling");
    auto copied = files::copy_dir_recursive((work / "src").string(), (work / "dst/again").string());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text, "No such file or directory (os error 2)");
}

// A copy into its own tree would copy the copy again, level after level, until the path grows
// too long: refused, by what the destination resolves to, before anything is made.
TEST(CopyDirRecursive, RefusesADestinationInsideItsResolvedSource) {
    TempFolder work;
    fs::create_directories(work / "src/sub");
    spill(work / "src/sub/f", "F");
    fs::create_symlink(work / "src", work / "to-src");
    for (const std::string destination : {"src/sub/copy", "to-src/copy", "src/missing/../copy", "src"}) {
        SCOPED_TRACE(destination);
        auto copied = files::copy_dir_recursive((work / "to-src").string(), (work / destination).string());
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().text, "the destination lies inside the source");
        EXPECT_EQ(names_in(work / "src"), std::vector<std::string>{"sub"});
        EXPECT_EQ(names_in(work / "src/sub"), std::vector<std::string>{"f"});
    }
}

}  // namespace
}  // namespace orvia::misc::testing
