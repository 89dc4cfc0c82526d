/*
 * Checks the store collection against real files in a temporary folder: path rules, sharing
 * between ids and paths, reading without opening, and when saves happen, fail and are repeated.
 * Auto-save timers run on an io_context that the tests drive themselves, so nothing is saved in
 * the background between two run calls. Warnings are gathered in a list, and file contents are
 * compared as exact text, which also shows whether a file was rewritten.
 */
#include "platform/shell/plugins/store/collection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/shell/plugins/store/tests/immutable_folder.hpp"
#include "platform/shell/plugins/support/tests/temp_folder.hpp"

namespace orvia::shell::store {
namespace {

using stock::testing::slurp;
using stock::testing::spill;
using stock::testing::TempFolder;
using testing::ImmutableFolder;
using namespace std::chrono_literals;

class Collection : public ::testing::Test {
protected:
    // The order matters: members are destroyed in reverse, so the collection goes first, while the
    // context and the warning list it refers to still exist.
    TempFolder temp;
    boost::asio::io_context io;
    std::vector<std::string> warnings;
    StoreCollection stores{temp / "app.orvia", io.get_executor(),
                           [this](const std::string& line) { warnings.push_back(line); }};

    // Runs the timers due within `period`; the context stops whenever it runs out of work.
    void run_for(std::chrono::milliseconds period) {
        // A context that ran out of work stays stopped, and without this a later run_for would
        // return at once with new timers unserved.
        io.restart();
        io.run_for(period);
    }
};

TEST_F(Collection, PathsStayInsideTheStoreFolder) {
    EXPECT_EQ(stores.resolve("auth.json").value(), temp / "app.orvia" / "auth.json");
    EXPECT_EQ(stores.resolve("sub/./s.json").value(), temp / "app.orvia" / "sub" / "s.json");
    // The explicit length keeps the NUL byte inside the last string; built from the literal alone
    // it would end at "a". In "a/../../b" the first ".." only undoes "a", and the second leaves
    // the folder.
    for (std::string bad : {std::string("/etc/passwd"), std::string("../escape.json"), std::string("a/../../b"),
                            std::string(""), std::string("a\0b", 3)})
        EXPECT_FALSE(stores.resolve(bad).ok()) << bad;
}

TEST_F(Collection, InterfaceAndNativeCodeShareOneStore) {
    const ResourceId id = stores.load("auth.json", {.auto_save = std::nullopt}).value();
    EXPECT_EQ(stores.load("./auth.json").value(), id);  // the same file: the same resource
    EXPECT_EQ(stores.get_store("auth.json"), id);
    EXPECT_EQ(stores.get_store("other.json"), std::nullopt);

    stores.by_id(id).value()->set("token", "t-1");
    // Nothing has been saved, so the token can only come from the same in-memory store.
    EXPECT_EQ(stores.open("auth.json").value()->get("token"), Json("t-1"));
    EXPECT_FALSE(stores.by_id(id + 100).ok());
}

// A reader sees the open store with its unsaved changes; a store nobody opened is read from its
// file each time and not kept, so the interface's own load still applies its options.
TEST_F(Collection, ReadersSeeTheOpenStoreElseTheFile) {
    ::mkdir((temp / "app.orvia").c_str(), 0700);
    spill(temp / "app.orvia" / "auth.json", "{\"token\": \"on-disk\"}");
    EXPECT_EQ(stores.read("auth.json").value()->get("token"), Json("on-disk"));
    // A second read that gives the new text shows that the first one left no store open.
    spill(temp / "app.orvia" / "auth.json", "{\"token\": \"rewritten\"}");
    EXPECT_EQ(stores.read("./auth.json").value()->get("token"), Json("rewritten"));
    EXPECT_FALSE(stores.read("../auth.json").ok());
    spill(temp / "app.orvia" / "broken.json", "{");
    EXPECT_EQ(stores.read("broken.json").error().message,
              "Failed to load store " + (temp / "app.orvia" / "broken.json").string() + ": the file is not valid JSON");

    // The earlier reads must not have fixed the options: create_new still applies, so the defaults
    // win over the file's "rewritten".
    const ResourceId id = stores.load("auth.json", {.defaults = {{"token", "default"}}, .auto_save = std::nullopt,
                                                    .create_new = true}).value();
    EXPECT_EQ(stores.read("auth.json").value()->get("token"), Json("default"));
    stores.by_id(id).value()->erase("token");
    // The erased key stays missing: a reader of an open store falls back neither to the file nor
    // to the defaults.
    EXPECT_EQ(stores.read("auth.json").value()->get("token"), std::nullopt);
    EXPECT_EQ(slurp(temp / "app.orvia" / "auth.json"), "{\"token\": \"rewritten\"}");
}

TEST_F(Collection, AutoSaveWritesOnceAfterTheQuietPeriod) {
    const ResourceId id = stores.load("settings.json", {.auto_save = 50ms}).value();
    auto store = stores.by_id(id).value();
    const auto file = temp / "app.orvia" / "settings.json";
    // Each change comes about 10 ms after the last, well inside the 50 ms quiet period, so the
    // timer keeps starting over. The later 150 ms run lets it expire, and the file holds the last
    // value, 4.
    for (int i = 0; i < 5; ++i) {
        store->set("n", i);
        stores.changed(id);
        io.run_for(10ms);
    }
    EXPECT_FALSE(std::filesystem::exists(file)) << "saved before the changes settled";
    io.run_for(150ms);
    EXPECT_EQ(slurp(file), "{\n  \"n\": 4\n}");
}

TEST_F(Collection, CreateNewStartsFromTheDefaultsAndSaveAllWritesChangedStores) {
    ::mkdir((temp / "app.orvia").c_str(), 0700);
    spill(temp / "app.orvia" / "old.json", "{\"kept\": false}");
    spill(temp / "app.orvia" / "untouched.json", "{\"x\": 1}");
    const ResourceId fresh = stores.load("old.json", {.defaults = {{"v", 1}}, .auto_save = std::nullopt,
                                                      .create_new = true}).value();
    EXPECT_EQ(stores.by_id(fresh).value()->keys(), std::vector<std::string>{"v"});
    stores.changed(fresh);
    // Loaded but never changed, so save_all must skip it. A rewrite would show, as the compact
    // text would turn into indented lines.
    ASSERT_TRUE(stores.load("untouched.json").ok());

    stores.save_all();
    EXPECT_EQ(slurp(temp / "app.orvia" / "old.json"), "{\n  \"v\": 1\n}");
    EXPECT_EQ(slurp(temp / "app.orvia" / "untouched.json"), "{\"x\": 1}");
    EXPECT_TRUE(warnings.empty());
}

TEST_F(Collection, FailedAutoSaveIsAWarning) {
    const ResourceId id = stores.load("s.json", {.auto_save = 1ms}).value();
    // The store is loaded before the folder's path is blocked, so the failure arises in the save
    // and not in the load.
    spill(temp / "app.orvia", "a file where the folder should be");
    stores.changed(id);
    io.run_for(50ms);
    ASSERT_EQ(warnings.size(), 1u);
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    EXPECT_EQ(warnings[0].rfind("Failed to save store", 0), 0u) << warnings[0];
}

// A save that failed leaves the change unsaved: the next save and the save at exit still write it.
TEST_F(Collection, FailedSaveIsTriedAgainAtTheNextChangeAndAtExit) {
    enum class Retry { next_change, exit, second_exit };
    const struct {
        const char* what;
        Retry retry;
    } cases[] = {
        {"auto-save fails, the next change's auto-save writes both", Retry::next_change},
        {"auto-save fails, the save at exit writes it", Retry::exit},
        {"the save at exit fails, a later one writes it", Retry::second_exit},
    };
    const auto folder = temp / "app.orvia";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        warnings.clear();
        // The collection keeps stores open across the cases, so each case needs a file of its own:
        // s0.json, s1.json and s2.json.
        const std::string name = "s" + std::to_string(static_cast<int>(c.retry)) + ".json";
        spill(folder / name, "{\"v\": 0}");
        // Without auto-save the first attempt in the third case comes from save_all, so it is that
        // save which fails.
        const bool auto_save = c.retry != Retry::second_exit;
        const ResourceId id =
            stores.load(name, {.auto_save = auto_save ? std::optional(20ms) : std::nullopt}).value();
        auto store = stores.by_id(id).value();

        ImmutableFolder immutable(folder);
        ASSERT_EQ(immutable.set(), "");
        store->set("v", 1);
        stores.changed(id);
        if (auto_save)
            run_for(150ms);
        else
            stores.save_all();
        // Exactly one warning: 150 ms is several times the 20 ms quiet period, so a failed
        // auto-save does not repeat by itself. Stores from earlier cases are already saved and add
        // none.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("Failed to save store " + (folder / name).string() + ": ", 0), 0u) << warnings[0];
        EXPECT_EQ(slurp(folder / name), "{\"v\": 0}");
        EXPECT_EQ(store->get("v"), Json(1)) << "the value is kept in memory";
        immutable.lift();

        if (c.retry == Retry::next_change) {
            store->set("w", 2);
            stores.changed(id);
            run_for(150ms);
            // Only "w" changed after the failure, yet "v" must be written too, since a save writes
            // all entries.
            EXPECT_EQ(slurp(folder / name), "{\n  \"v\": 1,\n  \"w\": 2\n}");
        } else {
            stores.save_all();
            EXPECT_EQ(slurp(folder / name), "{\n  \"v\": 1\n}");
        }
        EXPECT_EQ(warnings.size(), 1u);
        // Once written, the store is saved: the exit finds nothing more to write.
        ::unlink((folder / name).c_str());
        // With the file deleted, a needless write would show by creating it again.
        stores.save_all();
        EXPECT_FALSE(std::filesystem::exists(folder / name));
    }
}

// The quiet period restarts at every change; a steady stream must still reach the disk within
// the bound, not only when it stops.
TEST_F(Collection, SteadyStreamOfChangesReachesTheDiskWithinTheBound) {
    // Changes come every 89 ms, less than the 100 ms quiet period, so only the bound can cause a
    // save while the stream lasts.
    const ResourceId id = stores.load("stream.json", {.auto_save = 100ms}).value();
    auto store = stores.by_id(id).value();
    const auto file = temp / "app.orvia" / "stream.json";
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> set_at;
    int checked = 0;
    while (std::chrono::steady_clock::now() - start < 3s) {
        store->set("n", static_cast<int>(set_at.size()));
        set_at.push_back(std::chrono::steady_clock::now());
        stores.changed(id);
        run_for(89ms);
        const auto now = std::chrono::steady_clock::now();
        // Checks begin about 1200 ms in, once the first bounded save is due with 200 ms to spare.
        if (now - start < MAX_AUTO_SAVE_WAIT + 200ms) continue;
        ASSERT_TRUE(std::filesystem::exists(file)) << "nothing saved after "
                                                   << std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()
                                                   << " ms of changes";
        const Json saved = Json::parse(slurp(file));
        // The value written is also the index of its time in set_at, so the saved number tells how
        // old the file's content is.
        const auto n = saved.at("n").get<size_t>();
        ASSERT_LT(n, set_at.size());
        // The age can pass the bound by about one step. A save at 1000 ms holds n=11, set at 979
        // ms; the next unsaved change comes at 1068 ms and is due by 2068 ms, when n=11 is 1089 ms
        // old. The allowance of 300 ms covers this and timer delays.
        EXPECT_LE(now - set_at[n], MAX_AUTO_SAVE_WAIT + 300ms) << "the file holds a stale value: n=" << n;
        ++checked;
    }
    // Makes sure the loop really compared values; about 20 rounds fit between 1200 ms and 3 s.
    EXPECT_GT(checked, 10);
    EXPECT_TRUE(warnings.empty());
}

// The bound never cuts a store's own delay short: a lone change still waits its quiet period.
TEST_F(Collection, BoundShorterThanTheDelayKeepsTheDelay) {
    const ResourceId id = stores.load("slow.json", {.auto_save = 300ms, .auto_save_bound = 50ms}).value();
    stores.by_id(id).value()->set("k", true);
    stores.changed(id);
    // At 150 ms the 50 ms bound has long passed but the 300 ms delay has not, so there must be no
    // file. The second run reaches 450 ms, and the save is done.
    run_for(150ms);
    EXPECT_FALSE(std::filesystem::exists(temp / "app.orvia" / "slow.json"));
    run_for(300ms);
    EXPECT_EQ(slurp(temp / "app.orvia" / "slow.json"), "{\n  \"k\": true\n}");
}

}  // namespace
}  // namespace orvia::shell::store
