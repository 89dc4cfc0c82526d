// A store file kept as a symbolic link ("auth.json" -> "../real/auth.json") is read through the
// link, and a save writes the link's target: the link stays, the target gets the new content.

#include "platform/shell/plugins/store/store_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "platform/shell/plugins/support/tests/temp_folder.hpp"

namespace orvia::shell::store {
namespace {

namespace fs = std::filesystem;
using stock::testing::mode_of;
using stock::testing::slurp;
using stock::testing::spill;
using stock::testing::TempFolder;

// Covers the whole round trip: read through the link, save, then check link, target and folder
// separately, because a save that renamed its temporary over the link would still read back
// correctly.
TEST(StoreThroughALink, SavesTheTargetAndKeepsTheLink) {
    TempFolder temp;
    fs::create_directories(temp / "data");
    fs::create_directories(temp / "real");
    spill(temp / "real/auth.json", R"({"token": "old"})");
    // A relative target is resolved from the folder of the link, "data", and not from the working
    // folder, so it leads to real/auth.json.
    fs::create_symlink("../real/auth.json", temp / "data/auth.json");

    auto store = Store::open(temp / "data/auth.json").value();
    EXPECT_EQ(store->get("token"), Json("old"));
    store->set("token", "new");
    ASSERT_TRUE(store->save().ok());

    ASSERT_TRUE(fs::is_symlink(temp / "data/auth.json"));
    // Compares the stored link text, so a link rewritten to an absolute path would fail too.
    EXPECT_EQ(fs::read_symlink(temp / "data/auth.json"), fs::path("../real/auth.json"));
    EXPECT_EQ(slurp(temp / "real/auth.json"), "{\n  \"token\": \"new\"\n}");
    EXPECT_EQ(mode_of(temp / "real/auth.json"), 0600u);
    // The default-made iterator is the end of the listing; the one entry counted is auth.json
    // itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp / "real"), {}), 1) << "no temporary left beside the target";
    EXPECT_EQ(Store::open(temp / "data/auth.json").value()->get("token"), Json("new"));
}

TEST(StoreThroughALink, ALinkLoopIsRefusedWithItsReason) {
    TempFolder temp;
    fs::create_directories(temp / "data");
    // The two links name each other, auth.json to other.json and back; a link can be made before
    // its target exists.
    fs::create_symlink("other.json", temp / "data/auth.json");
    fs::create_symlink("auth.json", temp / "data/other.json");
    auto store = Store::fresh(temp / "data/auth.json");
    store->set("token", "new");
    // The store was made without an error to check, so the refusal has to come from the save.
    auto saved = store->save();
    ASSERT_FALSE(saved.ok());
    const std::string file = (temp / "data/auth.json").string();
    EXPECT_EQ(saved.error().message, "Failed to save store " + file + ": \"" + file +
                                         "\" is a symbolic link that never reaches a file (a loop, or more than 40 "
                                         "links)");
    EXPECT_TRUE(fs::is_symlink(temp / "data/auth.json"));
    // Just the two links: the failed save left no temporary behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp / "data"), {}), 2);
}

}  // namespace
}  // namespace orvia::shell::store
