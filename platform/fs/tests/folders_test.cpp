// Folders on the real file system: mkdir -p at a mode, and the private folder that takes only a
// real folder of ours that nobody else can enter.

#include "platform/fs/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/tests/temp_folder.hpp"

namespace orvia::files::testing {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link gives its own mode and not its target's. The mask 07777 keeps the sticky,
// setuid and setgid bits beside the permissions. A path that cannot be examined gives 0, the same
// as a node with mode 0.
mode_t mode_of(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Sets the umask for one scope.
class Umask {
public:
    // umask() sets the new mask and returns the old one in a single call, which is what the
    // destructor puts back. The mask belongs to the whole process, so nested objects must end in
    // reverse order.
    explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
    ~Umask() { ::umask(m_old); }

private:
    mode_t m_old;
};

TEST(CreateFolders, MakesEveryMissingFolderAtTheMode) {
    TempFolder work;
    // Fixes the result whatever umask the suite was started with. 0700 shares no bits with 022, so
    // the first call must give exactly 0700 at each level.
    Umask mask(022);
    ASSERT_TRUE(create_folders(work / "a/b/c", 0700));
    for (const char* made : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(work / made), 0700u) << made;
    // Here a/b already exists and only d is missing; existing folders on the way are no error.
    ASSERT_TRUE(create_folders(work / "a/b/d"));
    EXPECT_EQ(mode_of(work / "a/b/d"), 0755u);

    // A file in the last place and a file in the middle of the path fail differently: EEXIST for
    // the first, ENOTDIR for the second.
    spill(work / "file", "x");
    auto on_file = create_folders(work / "file");
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().text, "File exists (os error 17)");
    auto below_file = create_folders(work / "file/x");
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error().text, "Not a directory (os error 20)");
}

TEST(EnsurePrivateFolder, TakesOnlyARealFolderOfOursThatNobodyElseCanEnter) {
    using Fault = PrivateFolderFault;
    struct Case {
        const char* what;
        // Gets the path to be judged and the folder around it, so that the link cases can put a
        // target beside the link.
        std::function<void(const std::string& folder, const TempFolder& work)> prepare;
        std::optional<Fault> refused;  // with OthersAccess::Refuse; none: taken, at 0700
        std::optional<Fault> refused_narrowing;  // with OthersAccess::Narrow
    };
    // mkdir's mode is cut by the umask but chmod's is not, so the second call gives exactly the
    // wanted mode. Under umask 022, mkdir alone would turn 0770 into 0750.
    const auto existing = [](mode_t mode) {
        return [mode](const std::string& folder, const TempFolder&) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        };
    };
    // An empty optional means the folder is taken and must end at 0700. So 0500 gains the write
    // right under both settings, while 01777 is refused by one and loses its sticky bit as well
    // under the other.
    const Case cases[] = {
        {"missing", [](const std::string&, const TempFolder&) {}, {}, {}},
        {"ours, private", existing(0700), {}, {}},
        {"ours, owner lacking a right", existing(0500), {}, {}},
        {"ours, readable by others", existing(0755), Fault::OthersMayEnter, {}},
        {"ours, group-writable", existing(0770), Fault::OthersMayEnter, {}},
        {"ours, writable by all and sticky", existing(01777), Fault::OthersMayEnter, {}},
        {"another user's",
         [](const std::string& folder, const TempFolder&) {
             ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
             // Giving a folder away needs root. Both columns refuse it: narrowing the mode does
             // not change whose folder it is.
             ASSERT_EQ(::chown(folder.c_str(), NOBODY, NOBODY), 0);
         },
         Fault::OtherOwner, Fault::OtherOwner},
        {"a link to a private folder of ours",
         [](const std::string& folder, const TempFolder& work) {
             // The target would pass by itself, so the refusal can only come from the link.
             ASSERT_EQ(::mkdir((work / "real").c_str(), 0700), 0);
             ASSERT_EQ(::symlink((work / "real").c_str(), folder.c_str()), 0);
         },
         Fault::Link, Fault::Link},
        {"a dangling link",
         [](const std::string& folder, const TempFolder& work) {
             ASSERT_EQ(::symlink((work / "nowhere").c_str(), folder.c_str()), 0);
         },
         Fault::Link, Fault::Link},
        {"a file", [](const std::string& folder, const TempFolder&) { spill(folder, "x"); }, Fault::NotFolder,
         Fault::NotFolder},
    };
    for (const OthersAccess others : {OthersAccess::Refuse, OthersAccess::Narrow}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (others == OthersAccess::Refuse ? ", refusing" : ", narrowing"));
            // Each run needs a fresh folder, because a successful call may change the mode: 0755
            // narrowed to 0700 would no longer test the next setting.
            TempFolder work;
            const std::string folder = work / "private";
            c.prepare(folder, work);
            // Read after the preparation and before the call. It is 0 for the missing folder, but
            // is compared only when a refusal is expected.
            const mode_t before = mode_of(folder);
            // A umask that would leave a new folder without its owner's write right.
            Umask mask(0277);
            // A plain mkdir at 0700 would give 0700 & ~0277 = 0500 here, so the 0700 checked below
            // shows that the mask does not decide the result.
            auto taken = ensure_private_folder(folder, others);
            const auto expected = others == OthersAccess::Refuse ? c.refused : c.refused_narrowing;
            if (!expected) {
                ASSERT_TRUE(taken) << static_cast<int>(taken.error().fault);
                EXPECT_EQ(mode_of(folder), 0700u);
                continue;
            }
            ASSERT_FALSE(taken);
            EXPECT_EQ(taken.error().fault, *expected);
            EXPECT_EQ(mode_of(folder), before) << "a refused folder is left as it was";
            if (*expected == Fault::OtherOwner) {
                EXPECT_EQ(taken.error().owner, NOBODY);
                EXPECT_EQ(private_folder_text(folder, taken.error()), folder + " is not a private folder of this user");
            }
        }
    }
}

TEST(EnsurePrivateFolder, SaysWhyItCouldNotMakeOne) {
    TempFolder work;
    // The parent is missing as well. Unlike create_folders, this call does not make parents, so it
    // ends in ENOENT.
    const std::string folder = work / "missing/private";
    auto made = ensure_private_folder(folder);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().fault, PrivateFolderFault::Create);
    EXPECT_EQ(made.error().code, ENOENT);
    EXPECT_EQ(private_folder_text(folder, made.error()),
              "Failed to create folder " + folder + ": No such file or directory (os error 2)");

    // Another owner is judged by the caller's idea of who it is: as nobody, root's folder is not ours.
    ASSERT_EQ(::chmod(work.path().c_str(), 0700), 0);
    // The result is turned into text inside the child, since only the returned string comes back
    // through the pipe. At 0700 nobody cannot open root's folder, so the failure to read is
    // reported before any question of owner.
    const std::string sealed = as_nobody([&] {
        auto taken = ensure_private_folder(work.path().string());
        return taken ? std::string("taken") : private_folder_text(work.path().string(), taken.error());
    });
    EXPECT_EQ(sealed, "Failed to read folder " + work.path().string() + ": Permission denied (os error 13)");
    // With read and enter rights for others the same folder can be examined, and now the owner is
    // what refuses it.
    ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);
    const std::string told = as_nobody([&] {
        auto taken = ensure_private_folder(work.path().string());
        if (taken) return std::string("taken");
        return private_folder_text(work.path().string(), taken.error());
    });
    EXPECT_EQ(told, work.path().string() + " is not a private folder of this user");
}

}  // namespace
}  // namespace orvia::files::testing
