// A watch on real folders, read directly: what each kind of change gives, and the warning of a
// tree the kernel covers only in part.

#include "platform/fswatch/watch.hpp"

#include "platform/fs/tests/temp_folder.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <functional>
#include <set>

namespace orvia::fswatch::testing {
namespace {

using files::testing::slurp;
using files::testing::spill;
using files::testing::TempFolder;
using ::testing::ElementsAre;

// Events are queued while the call that makes them runs, so one read afterwards has them all.
TEST(Watch, EachKindOfChangeGivesItsPaths) {
    // The watched path is `w` in the test's own folder for each case: a folder for the Tree cases,
    // a file or a link for the File ones.
    struct Case {
        const char* what;
        Scope scope;
        std::function<void(const TempFolder&)> before;  // in the folder, before the watch
        std::function<void(const TempFolder&)> act;
        std::set<std::string> paths;  // relative to the folder; a change may come as several events
        bool whole;
    };
    const Case cases[] = {
        {"a file in a subfolder", Scope::Tree,
         [](const TempFolder& t) { std::filesystem::create_directories(t / "w/sub"); },
         [](const TempFolder& t) { spill(t / "w/sub/a", "1"); }, {"w/sub/a"}, false},
        {"a tree moved in, with what it held", Scope::Tree,
         [](const TempFolder& t) {
             // `out` lies beside `w`, so the rename queues only the arrival of `w/tree`. The paths
             // of `inner` and `x` come from the walk that read() makes of a folder moved in.
             std::filesystem::create_directories(t / "w");
             std::filesystem::create_directories(t / "out/tree/inner");
             spill(t / "out/tree/inner/x", "x");
         },
         [](const TempFolder& t) { std::filesystem::rename(t / "out/tree", t / "w/tree"); },
         {"w/tree", "w/tree/inner", "w/tree/inner/x"}, false},
        {"a link to a folder, not followed", Scope::Tree,
         [](const TempFolder& t) {
             // The walk in begin() meets the link as an entry that is not a folder, so it adds no
             // watch for `elsewhere`, which lies outside `w`.
             std::filesystem::create_directories(t / "w");
             std::filesystem::create_directories(t / "elsewhere");
             std::filesystem::create_directory_symlink(t / "elsewhere", t / "w/link");
         },
         [](const TempFolder& t) { spill(t / "elsewhere/a", "1"); }, {}, false},
        {"the watched folder moved away", Scope::Tree,
         [](const TempFolder& t) { std::filesystem::create_directories(t / "w"); },
         [](const TempFolder& t) { std::filesystem::rename(t / "w", t / "gone"); }, {}, true},
        {"a write to the watched file", Scope::File, [](const TempFolder& t) { spill(t / "w", "1"); },
         [](const TempFolder& t) { spill(t / "w", "2"); }, {"w"}, false},
        {"a read of the watched file", Scope::File, [](const TempFolder& t) { spill(t / "w", "1"); },
         [](const TempFolder& t) { EXPECT_EQ(slurp(t / "w"), "1"); }, {}, false},
        {"a sibling of the watched file", Scope::File, [](const TempFolder& t) { spill(t / "w", "1"); },
         [](const TempFolder& t) { spill(t / "sibling", "1"); }, {}, false},
        {"the file a watched link names", Scope::File,
         [](const TempFolder& t) {
             // The link's text is relative, so it resolves from the folder that holds `w`. begin()
             // adds a second watch, on `data` filtered to `notes`, and a hit there is reported as
             // `w`, not as `data/notes`.
             std::filesystem::create_directories(t / "data");
             spill(t / "data/notes", "1");
             std::filesystem::create_symlink("data/notes", t / "w");
         },
         [](const TempFolder& t) { spill(t / "data/notes", "2"); }, {"w"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        // The set-up must come before begin(): with no watch in place yet, the kernel queues
        // nothing for it.
        c.before(temp);
        auto watch = Watch::create(temp / "w", c.scope);
        ASSERT_TRUE(watch) << watch.error().message;
        ASSERT_TRUE(watch->begin());
        c.act(temp);
        Changes changes;
        ASSERT_TRUE(watch->read(changes));
        std::set<std::string> expected;
        for (const auto& path : c.paths) expected.insert(temp / path);
        // Compared as sets because one write can queue several records (create, modify, close),
        // and each appends the same path again.
        EXPECT_EQ(std::set<std::string>(changes.paths.begin(), changes.paths.end()), expected);
        // A move of `w` itself gives a record without a name for the folder stored as "", which
        // sets `whole` and appends no path.
        EXPECT_EQ(changes.whole, c.whole);
    }
}

TEST(Watch, RefusedFoldersAreToldOncePerWalkAndARefusedRootFails) {
    TempFolder temp;
    // Four folders with `w` itself, against a limit of two: `w` takes the first watch, one
    // subfolder the second, and two are refused. Which two depends on the listing order, so the
    // test checks only the count.
    for (const char* folder : {"w/a", "w/b", "w/c"}) std::filesystem::create_directories(temp / folder);
    const std::string limit = slurp("/proc/sys/fs/inotify/max_user_watches");
    // A folder past max_folders is refused with ENOSPC, so the text quotes the kernel's setting
    // and not the 2 given below. The setting is cut at its line end.
    const std::string refusal = "No space left on device (os error 28); the inotify watch limit "
                                "(fs.inotify.max_user_watches " + limit.substr(0, limit.find('\n')) + ") is reached";
    std::vector<std::string> warnings;
    auto watch = Watch::create(temp / "w", Scope::Tree, {.max_folders = 2},
                               [&](const std::string& warning) { warnings.push_back(warning); });
    ASSERT_TRUE(watch);
    ASSERT_TRUE(watch->begin());
    EXPECT_THAT(warnings, ElementsAre("Watch of " + temp / "w" + " does not cover 2 folders: " + refusal));

    spill(temp / "w/top", "the watched folder's own changes are seen");
    // Both folders exist before read(), so only the making of `d` is queued. The walk from `d`
    // finds `e`; with two watches already held both are refused, hence 2 in the second warning.
    std::filesystem::create_directories(temp / "w/d/e");
    Changes changes;
    ASSERT_TRUE(watch->read(changes));
    EXPECT_EQ(std::set<std::string>(changes.paths.begin(), changes.paths.end()),
              (std::set<std::string>{temp / "w/top", temp / "w/d", temp / "w/d/e"}))
        << "what a refused folder held when it was walked is reported as found";
    EXPECT_THAT(warnings, ElementsAre(::testing::_, "Watch of " + temp / "w" + " does not cover 2 folders: " + refusal))
        << "a folder made later is one more walk";

    // create() opens only the inotify instance, so it succeeds even here. In begin() the check 0
    // >= 0 refuses `w` itself, which is an error and not a warning.
    auto refused = Watch::create(temp / "w", Scope::Tree, {.max_folders = 0});
    ASSERT_TRUE(refused);
    auto began = refused->begin();
    ASSERT_FALSE(began);
    EXPECT_EQ(began.error().message, refusal);
    EXPECT_THAT(warnings, ::testing::SizeIs(2));
}

}  // namespace
}  // namespace orvia::fswatch::testing
