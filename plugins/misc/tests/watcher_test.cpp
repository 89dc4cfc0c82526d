// The path watcher on real folders: inotify, its thread, the debounce and the emitted event.

#include "plugins/misc/tests/plugin_fixture.hpp"
#include "plugins/misc/watcher.hpp"

#include "platform/shell/plugins/support/tests/temp_folder.hpp"
#include "plugins/windows/tests/log_capture.hpp"

#include <gmock/gmock.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace orvia::misc::testing {
namespace {

using shell::stock::testing::slurp;
using shell::stock::testing::spill;
using shell::stock::testing::TempFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the watch commands through the plugin and reads back the events they led to. Timing tests
// take a manual clock before their first watch, change files, settle, move the clock by the
// debounce and settle again, so the result does not hang on the machine's speed. Tests that keep
// the real clock poll with a time limit instead.
class Watcher : public MiscPlugin {
protected:
    std::string dir() const { return temp.path().string(); }
    std::string at(const std::string& name) const { return (temp / name).string(); }

    // The default of 150 is sent as an explicit argument; only std::nullopt leaves debounceMs out
    // of the call. The reply comes back unchecked, so a test can assert success or compare the
    // refusal's message.
    shell::CommandReply watch(const std::string& path, std::optional<std::uint64_t> debounce_ms = 150) {
        nlohmann::json args{{"path", path}};
        if (debounce_ms) args["debounceMs"] = *debounce_ms;
        return call("watch_path_changes", args);
    }
    shell::CommandReply unwatch(const std::string& path) { return call("unwatch_path_changes", {{"path", path}}); }

    // The list is cumulative and in order of emission: reading it clears nothing, so tests expect
    // the total to grow and look at the newest entry.
    std::vector<shell::JsonValue> events() {
        std::vector<shell::JsonValue> out;
        for (const auto& delivered : driver->emitted(WATCHED_PATH_CHANGED_EVENT)) out.push_back(delivered.event.payload);
        return out;
    }
    static std::vector<std::string> paths(const shell::JsonValue& event) {
        return event.at("changed_paths").get<std::vector<std::string>>();
    }

    // Watches started from now on run on a clock that moves only when the test moves it.
    std::shared_ptr<WatchClock> manual_clock() {
        auto clock = WatchClock::manual();
        auto& state = handle().state<WatchState>();
        // The watch commands work on this same state, so the clock is replaced under the state's
        // own mutex.
        std::lock_guard lock(state.mutex);
        state.clock = clock;
        return clock;
    }
    // The (one) watch on `clock` has taken in every change made so far and finished what it
    // does at the clock's time. A watch's round takes in what is queued, reads the time, then
    // may emit; so the second round that read the time after the changes has taken them in,
    // and a third one starts only after that one's emit. Emitted events are pumped through.
    void settle_clock(WatchClock& clock) {
        // Advancing by zero leaves the time where it is but asks for one more look at the clock,
        // which wait_seen() waits for. A failed assertion here returns from this helper only; the
        // calling test goes on with the failure recorded.
        for (int round = 0; round < 3; ++round) {
            clock.advance(0ms);
            ASSERT_TRUE(clock.wait_seen()) << "the watch did not look at the clock";
        }
        driver->pump();
    }
    // The debounce window of the watch on `clock` passes after what was changed so far.
    std::vector<shell::JsonValue> pass_window(WatchClock& clock, std::chrono::milliseconds window) {
        // Changes must be taken in at the old time, so that their quiet period starts before the
        // clock moves. A change first read after the advance would be due a whole window later,
        // and the event the caller expects would be absent.
        settle_clock(clock);
        clock.advance(window);
        settle_clock(clock);
        return events();
    }

    TempFolder temp;
};

TEST_F(Watcher, TenFilesWrittenAtOnceGiveOneSortedEvent) {
    auto clock = manual_clock();
    ASSERT_TRUE(watch(dir(), 200));
    std::vector<std::string> expected;
    // Written from f9 down to f0, so the sorted list in the event cannot simply be the order in
    // which the changes arrived.
    for (int i = 9; i >= 0; --i) {
        spill(temp / ("f" + std::to_string(i)), "x");
        expected.push_back(at("f" + std::to_string(i)));
    }
    std::sort(expected.begin(), expected.end());
    settle_clock(*clock);
    // 199 ms of the 200 ms window must give nothing, and the 1 ms added below lands exactly on the
    // deadline, which already counts as due.
    clock->advance(199ms);
    settle_clock(*clock);
    EXPECT_TRUE(events().empty()) << "inside the window";
    clock->advance(1ms);
    settle_clock(*clock);
    auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("watched_path"), dir());
    EXPECT_EQ(paths(got[0]), expected);
    // Index 0 of the dump is the opening brace, so index 1 means that watched_path is the first
    // key.
    EXPECT_EQ(got[0].dump().find("\"watched_path\""), 1u) << "keys in their fixed order";
}

TEST_F(Watcher, CreationChangeRenameAndRemovalAreEachReported) {
    spill(temp / "old", "1");
    // Made before the watch starts, so that only its removal is an event, not its creation.
    spill(temp / "doomed", "1");
    auto clock = manual_clock();
    ASSERT_TRUE(watch(dir(), 100));
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> changed;
    };
    // The order matters: the rename needs the file that the first step creates, and the append to
    // "old" has to come before its permissions are cut down to reading. The rename expects both
    // names, the old and the new, in a single event.
    const Step steps[] = {
        {"create", [&] { spill(temp / "new", "1"); }, {at("new")}},
        {"modify", [&] { std::ofstream(temp / "old", std::ios::app) << "2"; }, {at("old")}},
        {"metadata", [&] { std::filesystem::permissions(temp / "old", std::filesystem::perms::owner_read); }, {at("old")}},
        {"rename", [&] { std::filesystem::rename(temp / "new", temp / "renamed"); }, {at("new"), at("renamed")}},
        {"remove", [&] { std::filesystem::remove(temp / "doomed"); }, {at("doomed")}},
    };
    // Counts the events of earlier steps. For the fourth step, the rename, it is 3: the total must
    // be 4 and the step's own event is entry 3.
    std::size_t seen = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        auto got = pass_window(*clock, 100ms);
        ASSERT_EQ(got.size(), seen + 1);
        EXPECT_EQ(paths(got[seen]), step.changed);
        ++seen;
    }
}

TEST_F(Watcher, FoldersAppearingInsideARecursiveWatchAreWatchedTooAndScanned) {
    // Both levels exist before the watch, so the change below them is seen only if starting the
    // watch walks the whole tree.
    std::filesystem::create_directories(temp / "deep" / "er");
    auto clock = manual_clock();
    ASSERT_TRUE(watch(dir(), 150));
    spill(temp / "deep" / "er" / "a.txt", "existing subfolders are watched");
    auto got = pass_window(*clock, 150ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(paths(got[0]), ElementsAre(at("deep/er/a.txt")));

    std::filesystem::create_directory(temp / "sub");
    // The window passes before anything is written into the new folder, so that "sub" has its own
    // watch by then and the file is reported as a separate event.
    pass_window(*clock, 150ms);
    spill(temp / "sub" / "later.txt", "a file made after the folder's watch exists");
    got = pass_window(*clock, 150ms);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_THAT(paths(got[1]), ElementsAre(at("sub")));
    EXPECT_THAT(paths(got[2]), ElementsAre(at("sub/later.txt")));

    // A tree moved in whole: its entries were there before any watch on it.
    TempFolder outside;
    std::filesystem::create_directories(outside / "tree" / "inner");
    spill(outside / "tree" / "inner" / "x", "x");
    // inotify signals only the arrival of the top folder, so the two inner paths expected below
    // have to come from a scan of the moved tree. The rename needs both temporary folders on one
    // file system, as it does not copy between devices.
    std::filesystem::rename(outside / "tree", temp / "tree");
    got = pass_window(*clock, 150ms);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_THAT(paths(got[3]), ElementsAre(at("tree"), at("tree/inner"), at("tree/inner/x")));
    // Shows that the scan also put watches on the folders it found, not just listed them.
    spill(temp / "tree" / "inner" / "y", "y");
    got = pass_window(*clock, 150ms);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_THAT(paths(got[4]), ElementsAre(at("tree/inner/y")));
}

TEST_F(Watcher, ASteadyStreamPostponesTheEventUntilItStops) {
    auto clock = manual_clock();
    ASSERT_TRUE(watch(dir(), 300));
    // Ten changes 100 ms apart: 900 ms, three windows long.
    for (int i = 0; i < 10; ++i) {
        // The first change comes at 0 ms and the tenth at 900 ms. Each one moves the deadline to
        // 300 ms after itself, so the last leaves it at 1200 ms.
        if (i > 0) clock->advance(100ms);
        spill(temp / ("s" + std::to_string(i)), "x");
        // Settling after each change makes the watch record it at its own time; otherwise several
        // changes could be taken in together at a later one.
        settle_clock(*clock);
        ASSERT_TRUE(events().empty()) << "emitted while the stream went on, at change " << i;
    }
    // Brings the clock to 1199 ms, one short of the deadline; the next advance reaches it.
    clock->advance(299ms);
    settle_clock(*clock);
    EXPECT_TRUE(events().empty()) << "emitted before one debounce time after the last change";
    clock->advance(1ms);
    settle_clock(*clock);
    auto got = events();
    ASSERT_EQ(got.size(), 1u) << "one debounce time after the last change";
    EXPECT_EQ(paths(got[0]).size(), 10u);
}

TEST_F(Watcher, ALinkToAFileReportsChangesOfTheFileItNames) {
    auto clock = manual_clock();
    std::filesystem::create_directories(temp / "data");
    std::filesystem::create_directories(temp / "links");
    spill(temp / "data" / "notes.md", "1");
    spill(temp / "data" / "other.md", "1");
    // The target is relative and is resolved from the folder "links", where the link lies, not
    // from the test's working directory.
    std::filesystem::create_symlink("../data/notes.md", temp / "links" / "notes.md");
    const std::string link = at("links/notes.md");
    ASSERT_TRUE(watch(link, 100));
    struct Step {
        const char* what;
        std::function<void()> act;
        bool reported;
    };
    // The steps build on one another: the read expects the first content "1", so it must run
    // before the writes, and the write after the save checks that the watch follows the new file
    // that the save put in place.
    const Step steps[] = {
        {"a sibling of the file", [&] { spill(temp / "data" / "other.md", "2"); }, false},
        {"a read of the file", [&] { EXPECT_EQ(slurp(temp / "links" / "notes.md"), "1"); }, false},
        {"a write to the file", [&] { std::ofstream(temp / "data" / "notes.md", std::ios::app) << "2"; }, true},
        {"an atomic save of the file",
         [&] {
             // The temporary file lies beside its target, so the rename replaces notes.md in one
             // step, and the link then leads to a different file under the same name.
             spill(temp / "data" / ".notes.md.tmp", "3");
             std::filesystem::rename(temp / "data" / ".notes.md.tmp", temp / "data" / "notes.md");
         },
         true},
        {"a write after the save", [&] { std::ofstream(temp / "data" / "notes.md", std::ios::app) << "4"; }, true},
        {"the link itself replaced",
         [&] {
             std::filesystem::create_symlink("../data/notes.md", temp / "links" / ".new");
             std::filesystem::rename(temp / "links" / ".new", temp / "links" / "notes.md");
         },
         true},
    };
    std::size_t expected = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        settle_clock(*clock);
        clock->advance(100ms);
        settle_clock(*clock);
        // Quiet steps leave the total as it was, so the two unreported steps are held to zero
        // events and the six steps together end at four.
        if (step.reported) ++expected;
        auto got = events();
        ASSERT_EQ(got.size(), expected);
        if (step.reported) {
            // The event carries the path that was asked for, the link, and not the file under
            // "data" where the change took place.
            EXPECT_THAT(paths(got.back()), ElementsAre(link));
            EXPECT_EQ(got.back().at("watched_path"), link);
        }
    }
}

TEST_F(Watcher, AFileIsWatchedThroughItsFolderSoAtomicSavesAreSeenAndReadsAreNot) {
    spill(temp / "watched.json", "{}");
    spill(temp / "sibling", "s");
    auto clock = manual_clock();
    ASSERT_TRUE(watch(at("watched.json"), 100));
    // Saves that write a new file and rename it over the old one.
    for (int save = 1; save <= 2; ++save) {
        // Two saves in a row, because the first rename replaces the file that was there when the
        // watch began; a watch tied to that file alone would miss the second. The temporary name
        // must not show up among the changed paths either.
        SCOPED_TRACE(save);
        spill(temp / ".watched.json.tmp", std::to_string(save));
        std::filesystem::rename(temp / ".watched.json.tmp", temp / "watched.json");
        auto got = pass_window(*clock, 100ms);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(save));
        EXPECT_THAT(paths(got.back()), ElementsAre(at("watched.json")));
        EXPECT_EQ(got.back().at("watched_path"), at("watched.json"));
    }
    spill(temp / "sibling", "changed");
    EXPECT_EQ(slurp(temp / "watched.json"), "2");  // a read
    EXPECT_EQ(pass_window(*clock, 100ms).size(), 2u) << "neither a sibling's change nor a read is an event";
}

TEST_F(Watcher, OneWatchPerKeyAndUnwatchingDropsWhatIsPending) {
    auto clock = manual_clock();
    ASSERT_TRUE(watch(dir(), 100));
    // The trailing slash is stripped before the lookup, so this call finds the key already
    // watched. Its 5000 ms are ignored, which the debounce of 100 ms read below confirms.
    ASSERT_TRUE(watch(dir() + "/", 5000)) << "the same key: the running watch stays";
    {
        auto& state = handle().state<WatchState>();
        std::lock_guard lock(state.mutex);
        ASSERT_EQ(state.watches.size(), 1u);
        EXPECT_EQ(state.watches.at(dir())->debounce(), 100ms);
    }
    spill(temp / "one", "1");
    EXPECT_EQ(pass_window(*clock, 100ms).size(), 1u);

    // Again without effect, since the key is still watched. Only the unwatch and the new watch
    // after it bring in another debounce, 400 ms, so the change made below is still pending once
    // 100 ms have passed.
    ASSERT_TRUE(watch(dir(), 2000));
    ASSERT_TRUE(unwatch(dir()));
    ASSERT_TRUE(watch(dir(), 400));
    spill(temp / "two", "2");
    settle_clock(*clock);
    clock->advance(100ms);  // inside the window
    settle_clock(*clock);
    auto unwatched = unwatch(dir() + "/");
    ASSERT_TRUE(unwatched);
    EXPECT_TRUE(unwatched->is_null());
    // The clock now stands 1100 ms after the change, far past its 400 ms window. settle_clock()
    // cannot be used here, because no watch is left to look at the clock.
    clock->advance(1000ms);  // the thread has ended: nothing can come now
    driver->pump();
    EXPECT_EQ(events().size(), 1u) << "the window's changes are dropped";
    // Unwatching a path that is no longer watched succeeds with null, as the first unwatch did, so
    // callers may repeat it.
    auto again = unwatch(dir());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_null());
}

TEST_F(Watcher, RefusalsNameThePath) {
    EXPECT_EQ(watch("   ").error().message, "Watch path cannot be empty");
    EXPECT_EQ(watch("//").error().message, "Watch path cannot be empty");
    // The message names the normalised path, without the slash that was passed in.
    EXPECT_EQ(watch(at("missing") + "/").error().message, "Watch path does not exist: " + at("missing"));
    // The explicit length keeps the NUL inside the string. Cut off at the NUL, the path would be
    // the existing folder and the watch would succeed; the message has to carry the bytes after it
    // as well.
    EXPECT_EQ(watch(dir() + std::string("\0x", 2)).error().message,
              "Watch path does not exist: " + dir() + std::string("\0x", 2));
    // A blank path is an error for watch but not for unwatch, which answers null.
    EXPECT_TRUE(unwatch("  \t")->is_null());
}

TEST_F(Watcher, FoldersTheKernelRefusesAreToldOncePerWalkAndTheRestIsWatched) {
    windows::testing::LogCapture log;
    // With "tree" itself this makes six folders.
    for (int i = 0; i < 5; ++i) std::filesystem::create_directories(temp / "tree" / ("d" + std::to_string(i)));
    {
        auto& state = handle().state<WatchState>();
        std::lock_guard lock(state.mutex);
        state.limits.max_folders = 3;  // stands in for fs.inotify.max_user_watches
    }
    // The message quotes the system's own setting, not the lowered limit of 3, so the expected
    // text is built from the same /proc file, without its line end.
    const std::string limit = slurp("/proc/sys/fs/inotify/max_user_watches");
    const std::string refusal = "No space left on device (os error 28); the inotify watch limit "
                                "(fs.inotify.max_user_watches " + limit.substr(0, limit.find('\n')) + ") is reached";
    // Collects all warnings since the capture began, so a later exact match also proves that the
    // earlier warning was not repeated.
    auto warnings = [&] {
        std::vector<std::string> out;
        for (const auto& line : log.lines("misc::watcher"))
            if (line.starts_with("WARN")) out.push_back(line);
        return out;
    };
    auto clock = manual_clock();
    ASSERT_TRUE(watch(at("tree"), 100)) << "the tree is watched as far as the kernel allows";
    // Three of the six folders fit under the limit, so one warning counts the other three instead
    // of one warning for each folder.
    EXPECT_THAT(warnings(), ElementsAre(HasSubstr("Watch of " + at("tree") + " does not cover 3 folders: " + refusal)));

    spill(temp / "tree" / "top.txt", "the key's own folder is watched");
    ASSERT_EQ(pass_window(*clock, 100ms).size(), 1u);
    EXPECT_THAT(paths(events()[0]), ElementsAre(at("tree/top.txt")));

    // A tree moved in later is one more walk, told once more with its own count.
    TempFolder outside;
    std::filesystem::create_directories(outside / "new" / "a");
    std::filesystem::create_directories(outside / "new" / "b");
    std::filesystem::rename(outside / "new", temp / "tree" / "new");
    ASSERT_EQ(pass_window(*clock, 100ms).size(), 2u);
    // None of the three new folders gets a watch, as the limit is used up, yet all three are
    // reported: the root's watch sees "new" arrive and the scan lists what is inside.
    EXPECT_THAT(paths(events()[1]), ElementsAre(at("tree/new"), at("tree/new/a"), at("tree/new/b")));
    EXPECT_THAT(warnings(), ElementsAre(HasSubstr("does not cover 3 folders: " + refusal),
                                        HasSubstr("Watch of " + at("tree") + " does not cover 3 folders: " + refusal)));
}

TEST_F(Watcher, ARefusedRootFailsTheWatch) {
    {
        auto& state = handle().state<WatchState>();
        std::lock_guard lock(state.mutex);
        // With no folder allowed, even the watched one is refused. That fails the command itself,
        // unlike refused subfolders, which only lead to a warning.
        state.limits.max_folders = 0;
    }
    const std::string limit = slurp("/proc/sys/fs/inotify/max_user_watches");
    EXPECT_EQ(watch(dir()).error().message,
              "Failed to watch path " + dir() +
                  ": No space left on device (os error 28); the inotify watch limit (fs.inotify.max_user_watches " +
                  limit.substr(0, limit.find('\n')) + ") is reached");
}

TEST_F(Watcher, SeventyPathsAreWatchedAtOnce) {
    for (int i = 0; i < 70; ++i) {
        std::filesystem::create_directories(temp / ("w" + std::to_string(i)));
        ASSERT_TRUE(watch(at("w" + std::to_string(i)), 100)) << "watch " << i + 1;
    }
    spill(temp / "w0" / "f", "x");
    spill(temp / "w69" / "f", "x");
    // This test runs on the real clock, so it waits for the two events instead of moving time.
    ASSERT_TRUE(poll_until([&] { return events().size() >= 2; }));
    std::set<std::string> fired;
    for (const auto& event : events()) fired.insert(event.at("watched_path").get<std::string>());
    // Compared as a set because the two watches emit independently, in no fixed order. The other
    // 68 must not appear.
    EXPECT_EQ(fired, (std::set<std::string>{at("w0"), at("w69")}));
}

TEST_F(Watcher, UnwatchLeavesTheLockFreeWhileTheThreadEndsAndAnswersAfterIt) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, release = false, returned = false;
    // Holds the watch's thread inside its emit until the test lets it go.
    auto listening = handle().listen(WATCHED_PATH_CHANGED_EVENT, [&](const shell::Event&) {
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        // Waiting gives up the mutex, so the test can take it to set the release flag. The 30 s
        // limit keeps the watch's thread from being held for good if the test ends early.
        changed.wait_for(lock, 30s, [&] { return release; });
        returned = true;
    });
    ASSERT_TRUE(listening);
    ASSERT_TRUE(watch(dir(), 100));
    spill(temp / "x", "x");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside; })) << "no emit";
    }
    shell::Caller caller{"main", "main", "orvia-ui://localhost/main", true};
    // Only started, not waited for: the answer cannot come while the thread is held in the
    // listener, and it is this test that has to let it go.
    auto pending = driver->start_invoke(caller, shell::command_key(PLUGIN_NAME, "unwatch_path_changes"),
                                        {{"path", dir()}});
    auto& state = handle().state<WatchState>();
    const bool free_while_ending = poll_until(
        [&] {
            // Both must hold at once: the watch is gone from the map, so the command has done that
            // part, and the mutex can be taken although the thread is still held. try_to_lock
            // keeps the poll itself from blocking.
            std::unique_lock lock(state.mutex, std::try_to_lock);
            return lock.owns_lock() && !state.watches.contains(dir());
        },
        3s);
    // Read before the release, since a reply counts as early only while the thread is still held.
    const bool answered_early = pending->ready();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // These results are checked only after the thread has been let go, so a failure does not leave
    // it waiting.
    EXPECT_TRUE(free_while_ending) << "the watch state stayed locked while the thread was ending";
    EXPECT_FALSE(answered_early) << "answered while the thread still ran";
    ASSERT_TRUE(poll_until([&] { return pending->ready(); }));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(returned);
    }
    auto reply = pending->get();
    ASSERT_TRUE(reply && *reply);
    EXPECT_TRUE((*reply)->is_null());
    // The listener refers to local variables of this test, so it has to be removed before they go
    // out of scope.
    handle().unlisten(*listening);
}

TEST(WatchPath, NormalisationTable) {
    // Blanks around the path go first, non-ASCII ones included, then separators at its end. A lone
    // "/" stays the root, while "//" becomes empty and is refused by watch. For a/\/ the last
    // slash and the backslash go, but the slash before them stays.
    const std::pair<const char*, const char*> cases[] = {
        {"  ", ""},           {"//", ""},        {"/", "/"},          {"a/", "a"},
        {"a\\", "a"},         {"a/\\/", "a/"},   {" \xE3\x80\x80/x/ \t", "/x"}, {"a", "a"},
        {"/tmp/d///", "/tmp/d"}, {"\xC2\xA0/\xC2\xA0", "/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_watch_path(in), out) << '"' << in << '"';
}

// No value means 800 ms and anything below 100 ms is raised to 100 ms. Large values are kept, and
// one too big for the signed millisecond count becomes its maximum instead of wrapping to a
// negative time.
TEST(WatchPath, DebounceTimes) {
    EXPECT_EQ(debounce_for(std::nullopt), 800ms);
    EXPECT_EQ(debounce_for(0), 100ms);
    EXPECT_EQ(debounce_for(50), 100ms);
    EXPECT_EQ(debounce_for(100000), 100s);
    EXPECT_EQ(debounce_for(UINT64_MAX), std::chrono::milliseconds::max());
}

// Times are passed in by hand, so this checks the debounce rules without threads, files or a
// clock.
TEST(WatchPath, DebouncerRestartsTheQuietPeriodAndSaturates) {
    using Clock = Debouncer::Clock;
    const Clock::time_point t0{std::chrono::hours(1)};
    Debouncer debouncer("/k", 100ms, 3);
    EXPECT_FALSE(debouncer.take_due(t0));
    debouncer.add({"/k/b", "/k/a"}, t0);
    EXPECT_FALSE(debouncer.take_due(t0 + 99ms));
    // Moves the deadline from +100 to +190 ms, so the check at +150 finds nothing due. The path is
    // already pending and must appear once in the batch.
    debouncer.add({"/k/a"}, t0 + 90ms);
    EXPECT_FALSE(debouncer.take_due(t0 + 150ms)) << "restarted at +90";
    // An empty list still restarts the period, now to +250 ms, and adds the watched key "/k"
    // itself to the batch.
    debouncer.add({}, t0 + 150ms);  // no path: the key
    auto batch = debouncer.take_due(t0 + 250ms);
    ASSERT_TRUE(batch);
    EXPECT_THAT(*batch, ElementsAre("/k", "/k/a", "/k/b"));
    EXPECT_FALSE(debouncer.take_due(t0 + 500ms)) << "consumed";

    // Five paths against a limit of 3: the first three are kept, and "/k" stands for the two that
    // do not fit, which makes four entries.
    debouncer.add({"/k/1", "/k/2", "/k/3", "/k/4", "/k/5"}, t0);
    batch = debouncer.take_due(t0 + 100ms);
    ASSERT_TRUE(batch);
    EXPECT_THAT(*batch, ElementsAre("/k", "/k/1", "/k/2", "/k/3")) << "bounded: the key stands for the rest";

    Debouncer forever("/k", std::chrono::milliseconds::max());
    forever.add({"/k/x"}, t0);
    // Adding the longest duration to a time would overflow, so the deadline stops at the greatest
    // time point and the change is not due even a year later.
    EXPECT_EQ(forever.deadline(), Clock::time_point::max());
    EXPECT_FALSE(forever.take_due(t0 + std::chrono::hours(24 * 365)));
}

}  // namespace
}  // namespace orvia::misc::testing
