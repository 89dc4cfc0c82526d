// copy_file, move_path and remove_path as an ordinary user would meet them (user nobody in a
// child; root passes every permission check): a copy writes into what stands at the
// destination and keeps it what it is, folders that may be passed but not listed are no
// obstacle, a refused move changes nothing, and a removal says what it left.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/misc/copy_move.hpp"
#include "plugins/misc/tests/as_nobody.hpp"
#include "plugins/misc/tests/fixture.hpp"
#include "plugins/misc/tests/small_disk.hpp"

namespace orvia::misc::testing {
namespace {

const std::string DENIED = "Permission denied (os error 13)";

std::string outcome(const Result<std::string>& result) { return result ? "ok" : result.error().message; }
std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().message; }

struct stat link_info(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info;
}

// A folder nobody may enter and work in, holding what each test plants; `own` gives an entry to
// nobody, `mode` sets its bits (links untouched).
class UserFolder {
public:
    UserFolder() { fs::permissions(m_root.path(), fs::perms::all); }
    std::string at(const std::string& name) const { return (m_root / name).string(); }
    fs::path operator/(const std::string& name) const { return m_root / name; }
    void own(const std::string& name) const { ASSERT_EQ(::lchown(at(name).c_str(), NOBODY, NOBODY), 0) << name; }
    void mode(const std::string& name, mode_t bits) const { ASSERT_EQ(::chmod(at(name).c_str(), bits), 0) << name; }
    // A file of nobody's.
    void file(const std::string& name, const std::string& content, mode_t bits = 0644) const {
        spill(m_root / name, content);
        own(name);
        mode(name, bits);
    }
    void folder(const std::string& name, mode_t bits = 0755) const {
        fs::create_directories(m_root / name);
        own(name);
        mode(name, bits);
    }

private:
    TempFolder m_root;
};

TEST(CopyAsAUser, AnExistingDestinationIsWrittenWhereItStands) {
    UserFolder user;
    user.folder("src");
    user.file("src/a.txt", "new content", 0640);
    user.folder("out");

    // A link: it stays a link, and its target gets the content.
    user.folder("dotfiles");
    user.file("dotfiles/a.txt", "old");
    fs::create_symlink(user / "dotfiles/a.txt", user / "out/a.txt");
    user.own("out/a.txt");
    EXPECT_EQ(as_nobody([&] { return outcome(copy_file_into(user.at("src/a.txt"), user.at("out"))); }), "ok");
    EXPECT_TRUE(fs::is_symlink(user / "out/a.txt"));
    EXPECT_EQ(slurp(user / "dotfiles/a.txt"), "new content");

    // A hard link: one inode, both names see the content.
    user.folder("linked");
    user.file("linked/a.txt", "old");
    fs::create_hard_link(user / "linked/a.txt", user / "linked-too");
    const ino_t inode = link_info(user / "linked/a.txt").st_ino;
    EXPECT_EQ(as_nobody([&] { return outcome(copy_file_into(user.at("src/a.txt"), user.at("linked"))); }), "ok");
    EXPECT_EQ(link_info(user / "linked/a.txt").st_ino, inode);
    EXPECT_EQ(slurp(user / "linked-too"), "new content");
    EXPECT_EQ(link_info(user / "linked/a.txt").st_mode & 07777, 0640u);

    // A writable file in a folder the user may not change, and one in a sticky shared folder.
    for (const auto& [folder, bits] : std::vector<std::pair<std::string, mode_t>>{{"fixed", 0555}, {"shared", 01777}}) {
        SCOPED_TRACE(folder);
        fs::create_directories(user / folder);
        user.file(folder + "/a.txt", "old");
        if (folder == "fixed") user.own(folder);
        user.mode(folder, bits);
        EXPECT_EQ(as_nobody([&] { return outcome(copy_file_into(user.at("src/a.txt"), user.at(folder))); }), "ok");
        EXPECT_EQ(slurp(user / (folder + "/a.txt")), "new content");
    }

    // A read-only file of the user's is refused, as truncate and cp refuse it, and kept.
    user.folder("readonly");
    user.file("readonly/a.txt", "keep", 0444);
    EXPECT_EQ(as_nobody([&] { return outcome(copy_file_into(user.at("src/a.txt"), user.at("readonly"))); }),
              "Failed to copy file " + user.at("src/a.txt") + " -> \"" + user.at("readonly/a.txt") + "\": " + DENIED);
    EXPECT_EQ(slurp(user / "readonly/a.txt"), "keep");
    EXPECT_EQ(names_in(user / "readonly"), std::vector<std::string>{"a.txt"});
}

TEST(CopyAsRoot, ADestinationOfAnotherUserKeepsItsOwnerAndGroup) {
    UserFolder user;
    spill(user / "a.txt", "root's content");
    user.folder("out");
    user.file("out/a.txt", "nobody's old content");
    ASSERT_TRUE(copy_file_into(user.at("a.txt"), user.at("out")));
    EXPECT_EQ(slurp(user / "out/a.txt"), "root's content");
    EXPECT_EQ(link_info(user / "out/a.txt").st_uid, NOBODY);
    EXPECT_EQ(link_info(user / "out/a.txt").st_gid, NOBODY);
}

// Home folders 0711 and drop folders 0311 may be passed, not listed.
TEST(CopyAsAUser, FoldersThatCanBePassedButNotListedAreNoObstacle) {
    UserFolder user;
    user.folder("drop");
    user.folder("drop/sub");
    user.file("drop/sub/f", "F");
    user.folder("drop/tree");
    user.folder("drop/tree/inner");
    user.file("drop/tree/inner/g", "G");
    user.mode("drop", 0311);
    user.folder("home");
    user.folder("home/docs");
    user.file("home/docs/h", "H");
    user.mode("home", 0711);
    const std::vector<std::pair<std::string, std::function<std::string()>>> steps{
        {"copy out", [&] { return outcome(copy_file_into(user.at("drop/sub/f"), user.at("copies"))); }},
        {"copy in", [&] { return outcome(copy_file_into(user.at("home/docs/h"), user.at("drop/sub"))); }},
        {"copy onto a copy", [&] { return outcome(copy_file_into(user.at("home/docs/h"), user.at("drop/sub"))); }},
        {"move a file", [&] { return outcome(move_path_to(user.at("drop/sub/f"), user.at("drop/sub/moved"))); }},
        {"move a folder", [&] { return outcome(move_path_to(user.at("drop/tree"), user.at("home/docs/tree"))); }},
        {"move over a file", [&] { return outcome(move_path_to(user.at("drop/sub/h"), user.at("drop/sub/moved"))); }},
    };
    user.folder("copies");
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE(what);
        EXPECT_EQ(as_nobody(step), "ok");
    }
    EXPECT_EQ(slurp(user / "copies/f"), "F");
    EXPECT_EQ(slurp(user / "drop/sub/moved"), "H");
    EXPECT_FALSE(fs::exists(user / "drop/sub/f"));
    EXPECT_FALSE(fs::exists(user / "drop/sub/h"));
    EXPECT_EQ(slurp(user / "home/docs/tree/inner/g"), "G");
    EXPECT_FALSE(fs::exists(user / "drop/tree"));
}

// A rename the system refuses for a reason other than another file system is that refusal:
// nothing is copied, and nothing at the destination is removed.
TEST(MoveAsAUser, OutOfAFolderTheUserMayNotChangeIsRefusedWithNothingChanged) {
    UserFolder user;
    user.folder("fixed");
    user.file("fixed/f", "F");
    user.folder("fixed/d");
    user.file("fixed/d/x", "X");
    user.mode("fixed", 0555);
    user.folder("to");
    user.file("to/old", "old");
    user.folder("to/old-folder");
    user.file("to/old-folder/y", "Y");
    struct Case {
        std::string src, dest;
    };
    for (const Case& c : std::vector<Case>{{"fixed/f", "to/f"}, {"fixed/d", "to/d"}, {"fixed/f", "to/old"},
                                           {"fixed/d", "to/old-folder"}, {"fixed/f", "to/old-folder"}}) {
        SCOPED_TRACE(c.src + " -> " + c.dest);
        EXPECT_EQ(as_nobody([&] { return outcome(move_path_to(user.at(c.src), user.at(c.dest))); }),
                  "Failed to move " + user.at(c.src) + " -> " + user.at(c.dest) + ": " + DENIED);
        EXPECT_EQ(slurp(user / "fixed/f"), "F");
        EXPECT_EQ(slurp(user / "fixed/d/x"), "X");
        EXPECT_EQ(names_in(user / "to"), (std::vector<std::string>{"old", "old-folder"}));
        EXPECT_EQ(slurp(user / "to/old"), "old");
        EXPECT_EQ(slurp(user / "to/old-folder/y"), "Y");
    }
}

// Across file systems the move copies and then removes: out of a folder that will not let the
// source go it would end at both places, so it is refused before the copy.
TEST(MoveAsAUser, AcrossFileSystemsOutOfAFolderTheUserMayNotChangeIsRefusedBeforeTheCopy) {
    UserFolder user;
    SmallDisk other(user / "other", "size=8m,mode=1777");
    ASSERT_TRUE(other.mounted()) << "tmpfs could not be mounted, errno " << other.error();
    user.folder("fixed");
    user.file("fixed/f", "F");
    user.folder("fixed/d");
    user.file("fixed/d/x", "X");
    user.mode("fixed", 0555);
    for (const std::string name : {"f", "d"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(as_nobody([&] { return outcome(move_path_to(user.at("fixed/" + name), user.at("other/" + name))); }),
                  "Failed to move " + user.at("fixed/" + name) + " -> " + user.at("other/" + name) + ": " + DENIED);
        EXPECT_EQ(names_in(user / "other"), std::vector<std::string>{});
    }
    EXPECT_EQ(slurp(user / "fixed/d/x"), "X");
    // A folder the user may change lets the move go through.
    user.folder("free");
    user.file("free/g", "G");
    EXPECT_EQ(as_nobody([&] { return outcome(move_path_to(user.at("free/g"), user.at("other/g"))); }), "ok");
    EXPECT_EQ(slurp(user / "other/g"), "G");
    EXPECT_FALSE(fs::exists(user / "free/g"));
}

TEST(RemoveAsAUser, WhatCanBeRemovedWithoutBeingListedIsRemovedAsRmDoes) {
    UserFolder user;
    user.folder("drop", 0311);
    user.folder("closed", 0);
    user.folder("tree");
    user.file("tree/f", "F");
    user.folder("tree/drop", 0311);
    user.folder("tree/deeper");
    user.folder("tree/deeper/closed", 0);
    for (const std::string name : {"drop", "closed", "tree"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(as_nobody([&] { return outcome(remove_any(user.at(name))); }), "ok");
        EXPECT_FALSE(fs::exists(fs::symlink_status(user / name)));
    }

    // A folder that holds something it will not list stops the removal, which names it.
    user.folder("kept");
    user.file("kept/a", "A");
    user.folder("kept/locked");
    user.file("kept/locked/secret", "S");
    user.mode("kept/locked", 0311);
    EXPECT_EQ(as_nobody([&] { return outcome(remove_any(user.at("kept"))); }),
              "Failed to remove directory " + user.at("kept") + ": " + DENIED + " at \"" + user.at("kept/locked") +
                  "\", which is left with the folders that hold it");
    EXPECT_EQ(slurp(user / "kept/locked/secret"), "S");
    EXPECT_FALSE(fs::exists(user / "kept/a"));
    // A file its folder will not let go.
    user.folder("fixed");
    user.file("fixed/f", "F");
    user.mode("fixed", 0555);
    EXPECT_EQ(as_nobody([&] { return outcome(remove_any(user.at("fixed"))); }),
              "Failed to remove directory " + user.at("fixed") + ": " + DENIED + " at \"" + user.at("fixed/f") +
                  "\", which is left with the folders that hold it");
    EXPECT_EQ(slurp(user / "fixed/f"), "F");
    user.mode("kept/locked", 0755);
    user.mode("kept", 0311);
    EXPECT_EQ(as_nobody([&] { return outcome(remove_any(user.at("kept"))); }),
              "Failed to remove directory " + user.at("kept") + ": " + DENIED);
}

}  // namespace
}  // namespace orvia::misc::testing
