/*
 * Runs a store against real files in a temporary folder that each test makes for itself. The usual
 * path is open, set, save, and then a look at the raw bytes, the modes or a second open of the
 * same path, so the result is judged from disk and not from memory. Tests that have a file refused
 * on open compare the whole error text and then check what is left on disk. Within a test the
 * steps build on one store, so their order matters.
 */
#include "platform/shell/plugins/store/store_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/shell/plugins/support/atomic_file.hpp"
#include "platform/shell/plugins/support/tests/temp_folder.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::shell::store {
namespace {

using stock::testing::mode_of;
using stock::testing::slurp;
using stock::testing::spill;
using stock::testing::TempFolder;

TEST(StoreFile, SavesPrettyJsonWithTwoSpacesInInsertionOrder) {
    TempFolder temp;
    // The test never makes "data": open has to succeed with neither folder nor file there, and the
    // save has to create both.
    auto store = Store::open(temp.path() / "data" / "settings.json").value();
    store->set("zeta", 1);
    // The braces build an object, because the inner pair starts with a string; {true, nullptr}
    // does not, so it becomes an array.
    store->set("alpha", Json{{"nested", {true, nullptr}}});
    ASSERT_TRUE(store->save().ok());
    // The whole text is compared, so a trailing newline, other indentation or sorted keys ("alpha"
    // before "zeta") would fail here.
    EXPECT_EQ(slurp(temp.path() / "data" / "settings.json"),
              "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"nested\": [\n      true,\n      null\n    ]\n  }\n}");

    auto reopened = Store::open(temp.path() / "data" / "settings.json").value();
    EXPECT_EQ(reopened->keys(), (std::vector<std::string>{"zeta", "alpha"}));
    EXPECT_EQ(reopened->get("alpha"), (Json{{"nested", {true, nullptr}}}));
}

// A store file that is no config file of ours (too large, a FIFO someone put there) is refused
// with its reason, read no further, and left as it was: nothing is saved over it.
TEST(StoreFile, AnOversizedOrSpecialFileIsRefusedAndKept) {
    TempFolder temp;
    const auto big = temp.path() / "big.json";
    {
        // The unnamed stream is closed at the end of this statement, so "{}" is on disk before the
        // next line grows the file.
        std::ofstream(big) << "{}";
        std::filesystem::resize_file(big, stock::MAX_CONFIG_FILE_BYTES + 1);  // sparse
    }
    const auto fifo = temp.path() / "fifo.json";
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const struct {
        std::filesystem::path file;
        std::string reason;
    } cases[] = {
        {big, "the file is larger than 16777216 bytes"},
        {fifo, std::string(text::NOT_A_REGULAR_FILE)},
    };
    for (const auto& c : cases) {
        auto store = Store::open(c.file);
        ASSERT_FALSE(store.ok()) << c.file;
        // The path appears twice because the store puts its own prefix before the complete message
        // of read_whole_file.
        EXPECT_EQ(store.error().message,
                  "Failed to load store " + c.file.string() + ": Failed to read " + c.file.string() + ": " + c.reason);
    }
    EXPECT_EQ(std::filesystem::file_size(big), stock::MAX_CONFIG_FILE_BYTES + 1);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// Neither the folder nor the file exists beforehand, so both modes come from the store's own
// creation of them.
TEST(StoreFile, AuthStoreIsPrivate) {
    TempFolder temp;
    const auto folder = temp.path() / "app.orvia";
    auto store = Store::open(folder / "auth.json").value();
    store->set("token", "secret");
    ASSERT_TRUE(store->save().ok());
    EXPECT_EQ(mode_of(folder / "auth.json"), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(StoreFile, EntryOperations) {
    TempFolder temp;
    auto store = Store::open(temp / "s.json", Json{{"theme", "dark"}}).value();
    EXPECT_EQ(store->length(), 1u);  // a new store starts from its defaults
    store->set("count", 2);
    // Overwriting a key keeps its place: "theme" stays ahead of "count", which is why values()
    // gives "light" and then 2.
    store->set("theme", "light");
    EXPECT_TRUE(store->has("count"));
    EXPECT_FALSE(store->has("missing"));
    EXPECT_EQ(store->get("missing"), std::nullopt);
    EXPECT_EQ(store->values(), (std::vector<Json>{"light", 2}));
    EXPECT_EQ(store->entries().at(1), (std::pair<std::string, Json>{"count", 2}));
    EXPECT_TRUE(store->erase("count"));
    EXPECT_FALSE(store->erase("count"));
    store->reset();
    // Back to the default "dark", not to "light", the value set last.
    EXPECT_EQ(store->get("theme"), Json("dark"));
    store->clear();
    // Unlike reset, clear drops the defaults as well.
    EXPECT_EQ(store->length(), 0u);
}

TEST(StoreFile, DamagedFileIsRefusedAndLeftAsItIs) {
    TempFolder temp;
    struct Case {
        const char* text;
        const char* reason;
    };
    // Three ways to be damaged: cut off in the middle, valid JSON with an array at the top, and an
    // empty file, which is an error and not the same as a missing one.
    for (const Case& c : {Case{"{\"a\": ", "the file is not valid JSON"},
                          Case{"[1, 2]", "the file does not hold a JSON object"},
                          Case{"", "the file is not valid JSON"}}) {
        const auto file = temp / "damaged.json";
        spill(file, c.text);
        auto store = Store::open(file);
        ASSERT_FALSE(store.ok()) << c.text;
        // No "Failed to read" part here, since the reading worked and only the content is refused.
        EXPECT_EQ(store.error().message, "Failed to load store " + file.string() + ": " + c.reason);
        EXPECT_EQ(slurp(file), c.text);
    }
}

TEST(StoreFile, ReloadPicksUpChangesAndKeepsEntriesWhenTheFileIsGone) {
    TempFolder temp;
    const auto file = temp / "s.json";
    auto store = Store::open(file).value();
    store->set("a", 1);
    ASSERT_TRUE(store->save().ok());
    spill(file, "{\"b\": 2}");
    ASSERT_TRUE(store->reload().ok());
    // The reload replaces the entries instead of merging them: "a" was in memory and in the
    // earlier save, yet only "b" remains.
    EXPECT_EQ(store->keys(), std::vector<std::string>{"b"});

    spill(file, "not json");
    // A failed reload must not touch the entries in memory, so the new content has to be accepted
    // before the old is dropped.
    EXPECT_FALSE(store->reload().ok());
    EXPECT_EQ(store->keys(), std::vector<std::string>{"b"});

    std::filesystem::remove(file);
    // A missing file counts as success here, and the entries stay instead of becoming empty.
    ASSERT_TRUE(store->reload().ok());
    EXPECT_EQ(store->keys(), std::vector<std::string>{"b"});
}

TEST(StoreFile, InvalidUtf8IsReplacedRatherThanFailingTheSave) {
    TempFolder temp;
    auto store = Store::open(temp / "s.json").value();
    // A lone 0xE9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence that never
    // follows.
    store->set("name", std::string("caf\xe9"));
    ASSERT_TRUE(store->save().ok());
    // EF BF BD is U+FFFD, the replacement character: one bad byte became one of these, and "caf"
    // before it is kept.
    EXPECT_EQ(Store::open(temp / "s.json").value()->get("name"), Json("caf\xef\xbf\xbd"));
}

}  // namespace
}  // namespace orvia::shell::store
