/*
 * Drives the store plugin through its interface commands and compares the replies with the files
 * that end up on disk. A test loads a store by path, gets a resource id back and passes that id to
 * the later commands. Saving is either explicit, with autoSave false, or happens by itself after a
 * change, and then the test pumps events until the result shows. Warnings logged by the plugin are
 * collected in the fixture, which is how a failed background save becomes visible.
 */
#include "platform/shell/plugins/store/lib.hpp"

#include <mutex>

#include "platform/shell/plugins/store/tests/immutable_folder.hpp"
#include "platform/shell/plugins/tests/harness.hpp"

namespace orvia::shell::store {
namespace {

using stock::testing::mode_of;
using stock::testing::slurp;

// Builds the application with only the store plugin before each test. m_mutex guards the warnings,
// so the log callback may run on another thread while a test polls warning_count().
class StorePlugin : public stock::testing::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        Builder builder;
        // Only warnings are kept, so a test can expect an exact count whatever else the plugin
        // logs. The callback holds this and must not outlive the fixture.
        builder.plugin(init([this](LogLevel level, std::string_view, std::string_view line) {
            std::lock_guard lock(m_mutex);
            if (level == LogLevel::warning) m_warnings.emplace_back(line);
        }));
        std::vector<std::string> keys;
        for (const char* name : {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys",
                                 "values", "entries", "length", "reload", "save"})
            keys.push_back(std::string("plugin:store|") + name);
        build(std::move(builder), keys);
    }
    // The fixture does not create this folder. A test that plants a file creates it first;
    // otherwise the plugin has to make it when it saves.
    std::filesystem::path folder() const { return home.path() / "data" / "app.orvia"; }
    size_t warning_count() const {
        std::lock_guard lock(m_mutex);
        return m_warnings.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_warnings;
};

TEST_F(StorePlugin, InterfaceWritesAuthStoreThatNativeCodeReads) {
    // With autoSave off, nothing below reaches the disk until the explicit save.
    auto rid = call("plugin:store|load", {{"path", "auth.json"}, {"options", {{"autoSave", false}}}});
    ASSERT_TRUE(rid.ok()) << rid.error().message;
    ASSERT_TRUE(call("plugin:store|set", {{"rid", *rid}, {"key", "token"}, {"value", "abc"}}).ok());
    ASSERT_TRUE(call("plugin:store|set", {{"rid", *rid}, {"key", "profile"}, {"value", {{"name", "Ann"}}}}).ok());
    // The reply is a pair of value and found flag, so a missing key, [null, false], differs from a
    // key that holds null.
    EXPECT_EQ(call("plugin:store|get", {{"rid", *rid}, {"key", "token"}}).value(), JsonValue::array({"abc", true}));
    EXPECT_EQ(call("plugin:store|get", {{"rid", *rid}, {"key", "none"}}).value(), JsonValue::array({nullptr, false}));
    EXPECT_EQ(call("plugin:store|length", {{"rid", *rid}}).value(), JsonValue(2));
    // get_store looks up a store that is already open and gives the same id as load. For a path
    // nobody loaded it answers null and opens nothing.
    EXPECT_EQ(call("plugin:store|get_store", {{"path", "auth.json"}}).value(), *rid);
    EXPECT_EQ(call("plugin:store|get_store", {{"path", "other.json"}}).value(), JsonValue(nullptr));

    // Native code sees the token before any save, so open_store must hand out the live store the
    // interface is using and not a fresh read of the file.
    auto native = open_store(handle(), "auth.json");
    ASSERT_TRUE(native.ok());
    EXPECT_EQ((*native)->get("token"), Json("abc"));

    ASSERT_TRUE(call("plugin:store|save", {{"rid", *rid}}).ok());
    // Keys keep the order in which they were set: token comes before profile, where sorting would
    // put profile first. The text has two-space indents and no newline at the end.
    EXPECT_EQ(slurp(folder() / "auth.json"), "{\n  \"token\": \"abc\",\n  \"profile\": {\n    \"name\": \"Ann\"\n  }\n}");
    EXPECT_EQ(mode_of(folder() / "auth.json"), 0600u);
    EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(StorePlugin, ChangesAreSavedByThemselves) {
    auto rid = call("plugin:store|load", {{"path", "settings.json"}, {"options", {{"autoSave", 20}}}}).value();
    ASSERT_TRUE(call("plugin:store|set", {{"rid", rid}, {"key", "theme"}, {"value", "dark"}}).ok());
    // The file is read as soon as it exists, so this relies on it appearing with its full content;
    // a file written in place could be caught half done.
    ASSERT_TRUE(driver->pump_until([&] { return std::filesystem::exists(folder() / "settings.json"); }));
    EXPECT_EQ(slurp(folder() / "settings.json"), "{\n  \"theme\": \"dark\"\n}");
}

TEST_F(StorePlugin, BadCallsGetClearErrors) {
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string error;
    };
    // Two paths that leave the store folder, a missing argument, an id never handed out and an id
    // of the wrong type. Messages are compared in full, so a change of wording in the plugin has
    // to be made here too.
    const Case cases[] = {
        {"plugin:store|load", {{"path", "../outside.json"}},
         "store path must stay inside the store folder: \"../outside.json\""},
        {"plugin:store|load", {{"path", "/etc/passwd"}}, "store path must be relative to the store folder: \"/etc/passwd\""},
        {"plugin:store|load", nlohmann::json::object(), "invalid args `path` for command `load`: command load missing required key path"},
        {"plugin:store|get", {{"rid", 999}, {"key", "k"}}, "no store is open with resource id 999"},
        {"plugin:store|set", {{"rid", "one"}, {"key", "k"}, {"value", 1}}, "invalid args `rid` for command `set`: expected an unsigned integer"},
    };
    for (const Case& c : cases) {
        auto reply = call(c.command, c.args);
        ASSERT_FALSE(reply.ok()) << c.command;
        EXPECT_EQ(reply.error().message, c.error);
    }
}

TEST_F(StorePlugin, DamagedStoreFileIsReportedAndKept) {
    // The folder must exist before a file can be planted in it, since no store has been saved yet.
    std::filesystem::create_directories(folder());
    stock::testing::spill(folder() / "broken.json", "{oops");
    auto reply = call("plugin:store|load", {{"path", "broken.json"}});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message,
              "Failed to load store " + (folder() / "broken.json").string() + ": the file is not valid JSON");
    // A failed load must leave the user's bytes alone: neither an empty store nor a default may be
    // written over them.
    EXPECT_EQ(slurp(folder() / "broken.json"), "{oops");
}

// The interface's change met a folder it could not write: the failed auto-save leaves it
// unsaved, and the orderly exit writes it once the folder is usable again.
TEST_F(StorePlugin, ChangeWhoseAutoSaveFailedIsWrittenAtExit) {
    std::filesystem::create_directories(folder());
    // Written without spaces inside the braces, unlike the plugin's own indented output, so any
    // write by the plugin changes the text that the wait further down compares with.
    stock::testing::spill(folder() / "settings.json", "{\"theme\": \"light\"}");
    auto rid = call("plugin:store|load", {{"path", "settings.json"}, {"options", {{"autoSave", 20}}}}).value();
    {
        // The folder stays unwritable for the length of this block. It has to be writable again
        // before the exit is requested, or the last write would fail as well.
        testing::ImmutableFolder immutable(folder());
        ASSERT_EQ(immutable.set(), "");
        // The command succeeds although the save that follows cannot: set only changes the store
        // in memory, and the failure shows up as a warning.
        ASSERT_TRUE(call("plugin:store|set", {{"rid", rid}, {"key", "theme"}, {"value", "dark"}}).ok());
        // Waiting for the warning proves the auto-save was tried inside the block. Leaving earlier
        // would let it run against a writable folder and succeed.
        ASSERT_TRUE(driver->pump_until([&] { return warning_count() == 1; }));
    }
    EXPECT_EQ(slurp(folder() / "settings.json"), "{\"theme\": \"light\"}");
    // Memory and disk now differ, dark against light, and this unsaved difference is what the exit
    // has to write.
    EXPECT_EQ(call("plugin:store|get", {{"rid", rid}, {"key", "theme"}}).value(), JsonValue::array({"dark", true}));
    driver->request_exit();
    ASSERT_TRUE(driver->pump_until([&] { return slurp(folder() / "settings.json") != "{\"theme\": \"light\"}"; }));
    EXPECT_EQ(slurp(folder() / "settings.json"), "{\n  \"theme\": \"dark\"\n}");
    // Still the one warning from the failed auto-save: the write at exit went through without
    // another.
    EXPECT_EQ(warning_count(), 1u);
}

}  // namespace
}  // namespace orvia::shell::store
