// copy_file and move_path where one entry goes by two names, on real file systems: exFAT through
// exfat-fuse (any spelling finds the entry, and each spelling gets an inode number of its own),
// a bind mount (one folder at two paths) and tmpfs (where two spellings are two entries). Every
// case ends with every byte the user had, under the names the file system lists.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/misc/copy_move.hpp"
#include "plugins/misc/tests/as_nobody.hpp"
#include "plugins/misc/tests/fixture.hpp"
#include "plugins/misc/tests/mounts.hpp"
#include "plugins/misc/tests/small_disk.hpp"

namespace orvia::misc::testing {
namespace {

// Path below the file system's root -> content; a folder is written with a trailing "/".
using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& root) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), root).string();
        if (it->is_directory()) {
            tree[name + "/"] = "";
        } else {
            tree[name] = slurp(it->path());
        }
    }
    return tree;
}

void plant(const fs::path& root, const Tree& tree) {
    for (const auto& [name, content] : tree) {
        if (name.ends_with('/')) {
            fs::create_directories(root / name);
            continue;
        }
        fs::create_directories((root / name).parent_path());
        spill(root / name, content);
    }
}

void clear(const fs::path& root) {
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
}

const std::string PHOTO(5000, 'p');
const std::string NOTE(5000, 'n');

struct Case {
    std::string what;
    Tree before;
    std::string command;    // "move_path" or "copy_file"
    std::string src, dest;  // below the root; for copy_file, dest is the folder
    std::string refusal;    // empty: the call succeeds
    Tree after;             // empty: as planted
};

class SameEntry : public MiscTest {
protected:
    // Runs each case on a fresh tree under `root`, as `listed` shows it.
    void run_cases(const fs::path& root, const fs::path& listed, const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            clear(listed);
            plant(listed, c.before);
            const Tree planted = tree_of(listed);
            const std::string src = (root / c.src).string(), dest = (root / c.dest).string();
            const bool move = c.command == "move_path";
            auto reply = move ? misc("move_path", {{"src", src}, {"dest", dest}})
                              : misc("copy_file", {{"src", src}, {"destDir", dest}});
            if (c.refusal.empty()) {
                EXPECT_TRUE(reply) << reply.error().message;
            } else if (reply) {
                ADD_FAILURE() << "succeeded: " << reply->dump();
            } else if (move) {
                EXPECT_EQ(reply.error().message, "Failed to move " + src + " -> " + dest + ": " + c.refusal);
            } else {
                const std::string copy = (root / c.dest / fs::path(c.src).filename()).string();
                EXPECT_EQ(reply.error().message, "Failed to copy file " + src + " -> \"" + copy + "\": " + c.refusal);
            }
            EXPECT_EQ(tree_of(listed), c.after.empty() ? planted : c.after);
        }
    }
};

TEST_F(SameEntry, OnExfatAnotherSpellingIsTheSameEntry) {
    ExfatDisk disk(work / "images", work / "stick");
    ASSERT_TRUE(disk.mounted()) << disk.error();
    const std::vector<Case> cases{
        {"a folder renamed by case", {{"Photos/a.jpg", PHOTO}}, "move_path", "Photos", "photos", "",
         {{"photos/", ""}, {"photos/a.jpg", PHOTO}}},
        {"a file renamed by case", {{"Notes.txt", NOTE}}, "move_path", "Notes.txt", "notes.txt", "",
         {{"notes.txt", NOTE}}},
        {"a copy onto itself through its folder's other spelling", {{"Sub/a.txt", NOTE}}, "copy_file", "Sub/a.txt",
         "sub", "the source and the destination are the same file", {}},
        {"a move onto itself through its folder's other spelling", {{"Sub/a.txt", NOTE}}, "move_path", "Sub/a.txt",
         "sub/a.txt", "the destination is the source itself", {}},
        {"a move into itself under another spelling", {{"Photos/a.jpg", PHOTO}}, "move_path", "Photos",
         "photos/inner", "the destination lies inside the source", {}},
        {"a move onto another entry under another spelling replaces it",
         {{"a/Notes.txt", NOTE}, {"b/NOTES.TXT", "old"}}, "move_path", "a/Notes.txt", "b/notes.txt", "",
         {{"a/", ""}, {"b/", ""}, {"b/notes.txt", NOTE}}},
    };
    run_cases(work / "stick", work / "stick", cases);
}

TEST_F(SameEntry, ThroughABindMountOneFolderAtTwoPathsIsTheSameEntry) {
    BindMount bind(work / "orig", work / "view");
    ASSERT_TRUE(bind.mounted()) << "mount --bind failed, errno " << bind.error();
    const Tree project{{"Project/", ""}, {"Project/a.txt", NOTE}};
    const std::vector<Case> cases{
        {"a move onto itself", project, "move_path", "view/Project", "orig/Project",
         "the destination is the source itself", {}},
        {"a copy onto itself", project, "copy_file", "view/Project/a.txt", "orig/Project",
         "the source and the destination are the same file", {}},
        {"a move into itself", project, "move_path", "view/Project", "orig/Project/inner",
         "the destination lies inside the source", {}},
        {"a move onto its own folder", project, "move_path", "orig/Project/a.txt", "view/Project",
         "the destination holds the source", {}},
    };
    run_cases(work.path(), work / "orig", cases);
}

TEST_F(SameEntry, OnTmpfsTwoSpellingsAreTwoEntries) {
    SmallDisk disk(work / "tmpfs", "size=8m");
    ASSERT_TRUE(disk.mounted()) << "tmpfs could not be mounted, errno " << disk.error();
    const std::vector<Case> cases{
        {"a move replaces the other spelling's folder", {{"Photos/a.jpg", PHOTO}, {"photos/b.jpg", "b"}}, "move_path",
         "Photos", "photos", "", {{"photos/", ""}, {"photos/a.jpg", PHOTO}}},
        {"a copy into the other spelling's folder", {{"Sub/a.txt", NOTE}, {"sub/", ""}}, "copy_file", "Sub/a.txt",
         "sub", "", {{"Sub/", ""}, {"Sub/a.txt", NOTE}, {"sub/", ""}, {"sub/a.txt", NOTE}}},
    };
    run_cases(work / "tmpfs", work / "tmpfs", cases);

    // A hard link is the same file under a second name: neither is removed.
    clear(work / "tmpfs");
    spill(work / "tmpfs/a", NOTE);
    fs::create_hard_link(work / "tmpfs/a", work / "tmpfs/b");
    EXPECT_EQ(error_of("move_path", {{"src", at("tmpfs/a")}, {"dest", at("tmpfs/b")}}),
              "Failed to move " + at("tmpfs/a") + " -> " + at("tmpfs/b") + ": the destination is the source itself");
    EXPECT_EQ(tree_of(work / "tmpfs"), (Tree{{"a", NOTE}, {"b", NOTE}}));
}

// Folders that may be passed but not listed (exFAT mounted with folders 0311 for user nobody):
// where no spelling of one path can meet the other no listing is asked for; where only a
// listing could tell, the copy is refused with a text naming the folder, and nothing is touched.
TEST(SameEntryAsAUser, OnExfatAFolderThatCannotBeListedIsAskedForNothingWhereSpellingsCannotMeet) {
    TempFolder work;
    fs::permissions(work.path(), fs::perms::all);
    ExfatDisk disk(work / "images", work / "stick", "uid=65534,gid=65534,dmask=0466,fmask=0133");
    ASSERT_TRUE(disk.mounted()) << disk.error();
    fs::create_directories(work / "stick/Sub");
    spill(work / "stick/Sub/a.txt", NOTE);
    fs::create_directories(work / "out");
    ASSERT_EQ(::chown((work / "out").c_str(), NOBODY, NOBODY), 0);
    spill(work / "out/a.txt", "old");
    ASSERT_EQ(::chown((work / "out/a.txt").c_str(), NOBODY, NOBODY), 0);
    spill(work / "stick/Sub/b.txt", PHOTO);
    auto outcome = [](const auto& result) -> std::string { return result ? "ok" : result.error().message; };
    const std::string source = (work / "stick/sub/a.txt").string();
    EXPECT_EQ(as_nobody([&] { return outcome(copy_file_into(source, (work / "out").string())); }), "ok");
    EXPECT_EQ(slurp(work / "out/a.txt"), NOTE);
    EXPECT_EQ(as_nobody([&] { return outcome(move_path_to((work / "stick/sub/b.txt").string(), (work / "out/b.txt").string())); }), "ok");
    EXPECT_EQ(slurp(work / "out/b.txt"), PHOTO);
    EXPECT_FALSE(fs::exists(work / "stick/Sub/b.txt"));
    const std::string own = (work / "stick/Sub/a.txt").string();
    EXPECT_EQ(as_nobody([&] { return outcome(copy_file_into(own, (work / "stick/sub").string())); }),
              "Failed to copy file " + own + " -> \"" + (work / "stick/sub/a.txt").string() +
                  "\": cannot tell which entry the path names: its folder \"" + (work / "stick").string() +
                  "\" cannot be listed: Permission denied (os error 13)");
    EXPECT_EQ(slurp(work / "stick/Sub/a.txt"), NOTE);
}

}  // namespace
}  // namespace orvia::misc::testing
