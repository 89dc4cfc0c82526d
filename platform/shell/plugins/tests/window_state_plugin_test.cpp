/*
 * Checks that window size, position, maximised and full-screen state survive between showings and
 * runs of the application. Tests change a window through its handle or through the driver, which
 * plays the window manager and the user, then save or restore and look at the state file, the
 * window's values or the requests sent to the backend. Each test calls start() itself, so one can
 * plant a state file before the plugin comes up.
 */
#include "platform/shell/plugins/window-state/lib.hpp"

#include "platform/shell/plugins/tests/harness.hpp"

#include <gmock/gmock.h>

namespace orvia::shell::window_state {
namespace {

using stock::testing::slurp;
using stock::testing::spill;

class WindowStatePlugin : public stock::testing::PluginTest {
protected:
    // Every run opens main at 1200x800 and (100, 50). The tests below count on these numbers as
    // the frame that was saved or left alone.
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
    // A new run of the application over the same folders.
    void start_again() {
        // Driver and application both go before start() builds new ones. The home folder stays, so
        // a state file written or planted before this call is there for the new run.
        driver.reset();
        app.reset();
        start();
    }
    std::filesystem::path file() const { return home.path() / "config" / "app.orvia" / ".window-state.json"; }
};

TEST_F(WindowStatePlugin, SaveAndRestoreSizeAndPosition) {
    start();
    EXPECT_EQ(call("plugin:window-state|filename").value(), JsonValue(".window-state.json"));
    // Flags 3 covers size and position together, as the restore further down shows by bringing
    // both back.
    ASSERT_TRUE(call("plugin:window-state|save_window_state", {{"flags", 3}}).ok());
    EXPECT_NE(slurp(file()).find("\"width\": 1200"), std::string::npos);

    // The first value() unwraps the call's result, the second the window itself, since a label may
    // have no window.
    auto window = handle().get_window("main").value().value();
    // Moves the window away from the saved frame; otherwise a restore that did nothing would pass.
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
    // Broken off in the middle of the JSON, and planted before start() so the plugin meets it when
    // it comes up.
    spill(file(), "{\"main\": [garbage");
    start();
    // 63 sets the six lowest bits and is accepted. The next bit, 64, is refused in BadArguments.
    EXPECT_TRUE(call("plugin:window-state|restore_state", {{"label", "main"}, {"flags", 63}}).ok());
    EXPECT_EQ(handle().get_window("main").value()->inner_size().value(), (Size{1200, 800}));
    // The damaged file must not block later saves: this one replaces it with a file that loads and
    // holds an entry for main.
    ASSERT_TRUE(save_window_state(handle(), ALL).ok());
    EXPECT_EQ(load_state_file(file(), [](const std::string&) {}).count("main"), 1u);
}

TEST_F(WindowStatePlugin, StateIsTakenAtCloseAndWrittenAtExit) {
    start();
    // Only a window that showed a page is the user's to keep.
    driver->page_load("main", "orvia-ui://localhost/main", PageLoad::Kind::Started);
    driver->pump();
    auto window = handle().get_window("main").value().value();
    ASSERT_TRUE(window.set_inner_size({900, 700}).ok());
    // The size has to be taken now, while the window can still be asked for it. The file is only
    // awaited after the exit request.
    driver->close_button("main");
    driver->pump();
    driver->request_exit();
    ASSERT_TRUE(driver->pump_until([&] { return std::filesystem::exists(file()); }));
    EXPECT_NE(slurp(file()).find("\"width\": 900"), std::string::npos);
}

TEST_F(WindowStatePlugin, MaximisedAndFullScreenAreSavedAsReportedAndAskedForOnRestore) {
    start();
    // Records the normal frame, 1200x800 and not maximised, which the second save must keep.
    ASSERT_TRUE(save_window_state(handle(), ALL).ok());
    // The user maximises the window; the window manager makes it screen-sized.
    driver->window_manager_sets("main", {.maximized = true});
    // The size the maximised window reports. Saving it as the frame would make a later unmaximise
    // return to 1920x1050 instead of 1200x800.
    WindowEvent resized;
    resized.kind = WindowEvent::Kind::Resized;
    resized.size = {1920, 1050};
    driver->window_event("main", resized);
    ASSERT_TRUE(save_window_state(handle(), ALL).ok());
    const std::string saved = slurp(file());
    EXPECT_NE(saved.find("\"maximized\": true"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"width\": 1200"), std::string::npos) << "the frame from before the maximise: " << saved;

    // The next showing of the window: its first page load restores it, the frame first.
    ASSERT_TRUE(handle().get_window("main").value()->destroy());
    driver->pump();
    // Opened at another size, 800x600, so the 1200x800 expected below can only come from the saved
    // state.
    ASSERT_TRUE(handle().create_window(WindowConfig{.label = "main", .inner_size = {800, 600}}).ok());
    // Requests pile up from the start of the run, so the count is noted here and only those made
    // after the page load are compared.
    const size_t before = driver->backend().requests().size();
    driver->page_load("main", "orvia-ui://localhost/main", PageLoad::Kind::Started);
    driver->pump();
    auto requests = driver->backend().requests();
    // The order matters: size and position go out before maximize, so the window has its normal
    // frame to return to when it is unmaximised.
    EXPECT_THAT(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()),
                ::testing::ElementsAre("main:decorations", "main:size", "main:position", "main:maximize"));
    auto window = handle().get_window("main").value().value();
    EXPECT_TRUE(window.is_maximized().value());
    EXPECT_EQ(window.inner_size().value(), (Size{1200, 800}));

    // Only what differs is asked for: a full-screen entry, then one that is neither.
    const struct {
        // What the window manager reports before the restore. In the first case the window is
        // already maximised and the entry wants maximised and full screen, so one request,
        // main:fullscreen, is enough.
        WindowStates now;
        const char* entry;
        // The exact requests expected, in order; an empty list means the restore must ask for
        // nothing.
        std::vector<std::string> asked;
    } cases[] = {
        {{.maximized = true}, R"({"main": {"maximized": true, "fullscreen": true}})", {"main:fullscreen"}},
        {{.maximized = true, .fullscreen = true}, R"({"main": {"maximized": false, "fullscreen": false}})",
         {"main:unmaximize", "main:unfullscreen"}},
        {{}, R"({"main": {"maximized": false, "fullscreen": false}})", {}},
    };
    for (const auto& c : cases) {
        // Planted before the new run starts, so that run finds this entry and not the one the
        // previous case left.
        spill(file(), c.entry);
        start_again();
        driver->window_manager_sets("main", c.now);
        // Counted after start_again(), so the requests made while creating the window do not mix
        // with those of the restore.
        const size_t from = driver->backend().requests().size();
        // Without the size and position flags no frame request may appear, only the two state
        // switches.
        ASSERT_TRUE(call("plugin:window-state|restore_state", {{"label", "main"}, {"flags", MAXIMIZED | FULLSCREEN}}).ok());
        driver->pump();
        requests = driver->backend().requests();
        EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(from), requests.end()), c.asked)
            << c.entry;
    }
}

TEST_F(WindowStatePlugin, BadArguments) {
    start();
    // One unknown bit refuses the whole call; it is not masked off.
    auto reply = call("plugin:window-state|restore_state", {{"label", "main"}, {"flags", 64}});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message, "invalid args `flags` for command `restore_state`: unknown state flags 64");
    ASSERT_TRUE(save_window_state(handle(), ALL).ok());
    reply = call("plugin:window-state|restore_state", {{"label", "nowhere"}, {"flags", 3}});
    EXPECT_TRUE(reply.ok());  // nothing saved for it: nothing to do
}

}  // namespace
}  // namespace orvia::shell::window_state
