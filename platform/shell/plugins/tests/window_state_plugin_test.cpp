#include "platform/shell/plugins/window-state/lib.hpp"

#include "platform/shell/plugins/tests/harness.hpp"

namespace orvia::shell::window_state {
namespace {

using stock::testing::slurp;
using stock::testing::spill;

class WindowStatePlugin : public stock::testing::PluginTest {
protected:
    void start() {
        Builder builder;
        builder.plugin(init());
        build(std::move(builder), {"plugin:window-state|filename", "plugin:window-state|save_window_state",
                                   "plugin:window-state|restore_state"});
        WindowConfig config;
        config.label = "main";
        config.inner_size = {1200, 800};
        config.position = Position{100, 50};
        ASSERT_TRUE(handle().create_window(config).ok());
    }
    std::filesystem::path file() const { return home.path() / "config" / "app.orvia" / ".window-state.json"; }
};

TEST_F(WindowStatePlugin, SaveAndRestoreSizeAndPosition) {
    start();
    EXPECT_EQ(call("plugin:window-state|filename").value(), JsonValue(".window-state.json"));
    ASSERT_TRUE(call("plugin:window-state|save_window_state", {{"flags", 3}}).ok());
    EXPECT_NE(slurp(file()).find("\"width\": 1200"), std::string::npos);

    auto window = handle().get_window("main").value();
    ASSERT_TRUE(window.set_inner_size({640, 480}).ok());
    ASSERT_TRUE(window.set_position({0, 0}).ok());
    ASSERT_TRUE(call("plugin:window-state|restore_state", {{"label", "main"}, {"flags", 3}}).ok());
    EXPECT_EQ(window.inner_size().value(), (Size{1200, 800}));
    EXPECT_EQ(window.outer_position().value(), (Position{100, 50}));

    // Only the flags asked for: size alone leaves the position.
    ASSERT_TRUE(window.set_position({5, 5}).ok());
    ASSERT_TRUE(call("plugin:window-state|restore_state", {{"label", "main"}, {"flags", SIZE}}).ok());
    EXPECT_EQ(window.outer_position().value(), (Position{5, 5}));
}

TEST_F(WindowStatePlugin, DamagedFileIsIgnoredNotFatal) {
    std::filesystem::create_directories(file().parent_path());
    spill(file(), "{\"main\": [garbage");
    start();
    EXPECT_TRUE(call("plugin:window-state|restore_state", {{"label", "main"}, {"flags", 63}}).ok());
    EXPECT_EQ(handle().get_window("main")->inner_size().value(), (Size{1200, 800}));
    ASSERT_TRUE(save_window_state(handle(), ALL).ok());
    EXPECT_EQ(load_state_file(file(), [](const std::string&) {}).count("main"), 1u);
}

TEST_F(WindowStatePlugin, StateIsTakenAtCloseAndWrittenAtExit) {
    start();
    auto window = handle().get_window("main").value();
    ASSERT_TRUE(window.set_inner_size({900, 700}).ok());
    driver->close_button("main");
    driver->pump();
    driver->request_exit();
    ASSERT_TRUE(driver->pump_until([&] { return std::filesystem::exists(file()); }));
    EXPECT_NE(slurp(file()).find("\"width\": 900"), std::string::npos);
}

TEST_F(WindowStatePlugin, BadArguments) {
    start();
    auto reply = call("plugin:window-state|restore_state", {{"label", "main"}, {"flags", 64}});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message, "invalid args `flags` for command `restore_state`: unknown state flags 64");
    ASSERT_TRUE(save_window_state(handle(), ALL).ok());
    reply = call("plugin:window-state|restore_state", {{"label", "nowhere"}, {"flags", 3}});
    EXPECT_TRUE(reply.ok());  // nothing saved for it: nothing to do
}

}  // namespace
}  // namespace orvia::shell::window_state
