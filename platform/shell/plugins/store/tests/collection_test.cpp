#include "platform/shell/plugins/store/collection.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/shell/plugins/support/tests/temp_folder.hpp"

namespace orvia::shell::store {
namespace {

using stock::testing::slurp;
using stock::testing::spill;
using stock::testing::TempFolder;
using namespace std::chrono_literals;

class Collection : public ::testing::Test {
protected:
    TempFolder temp;
    boost::asio::io_context io;
    std::vector<std::string> warnings;
    StoreCollection stores{temp / "app.orvia", io.get_executor(),
                           [this](const std::string& line) { warnings.push_back(line); }};
};

TEST_F(Collection, PathsStayInsideTheStoreFolder) {
    EXPECT_EQ(stores.resolve("auth.json").value(), temp / "app.orvia" / "auth.json");
    EXPECT_EQ(stores.resolve("sub/./s.json").value(), temp / "app.orvia" / "sub" / "s.json");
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
    EXPECT_EQ(stores.open("auth.json").value()->get("token"), Json("t-1"));
    EXPECT_FALSE(stores.by_id(id + 100).ok());
}

TEST_F(Collection, AutoSaveWritesOnceAfterTheQuietPeriod) {
    const ResourceId id = stores.load("settings.json", {.auto_save = 50ms}).value();
    auto store = stores.by_id(id).value();
    const auto file = temp / "app.orvia" / "settings.json";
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
    ASSERT_TRUE(stores.load("untouched.json").ok());

    stores.save_all();
    EXPECT_EQ(slurp(temp / "app.orvia" / "old.json"), "{\n  \"v\": 1\n}");
    EXPECT_EQ(slurp(temp / "app.orvia" / "untouched.json"), "{\"x\": 1}");
    EXPECT_TRUE(warnings.empty());
}

TEST_F(Collection, FailedAutoSaveIsAWarning) {
    const ResourceId id = stores.load("s.json", {.auto_save = 1ms}).value();
    spill(temp / "app.orvia", "a file where the folder should be");
    stores.changed(id);
    io.run_for(50ms);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Failed to save store", 0), 0u) << warnings[0];
}

}  // namespace
}  // namespace orvia::shell::store
