// The plugin on the headless shell, called as the interface calls it: commands, events, the
// window-event handler, saved state (real files in a private home) and the title-bar refresh.
#include "plugins/windows/commands.hpp"
#include "plugins/windows/events.hpp"
#include "plugins/windows/ext.hpp"
#include "plugins/windows/lib.hpp"
#include "plugins/windows/state.hpp"
#include "plugins/windows/tests/log_capture.hpp"
#include "plugins/windows/tests/model_extras.hpp"

#include "platform/shell/app.hpp"
#include "platform/shell/headless/test_driver.hpp"
#include "platform/shell/plugins/support/tests/temp_folder.hpp"
#include "platform/shell/plugins/window-state/lib.hpp"
#include "platform/shell/tests/runtime_owner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>

namespace orvia::windows {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using nlohmann::json;

// A void helper, because ASSERT_TRUE leaves its function with a bare return. A failure here is
// recorded but ends only this helper, so SetUp still goes on to build().
void ensure_runtime() { ASSERT_TRUE(shell::testing::own_async_runtime(shell::RuntimeOptions{4})); }

// The form in which the commands take a window: an object with a type tag. A plain string such as
// "main" is refused, as the argument-error cases show.
const json MAIN = {{"type", "main"}};
const json INDICATOR = {{"type", "indicator"}};

// Each test gets a fresh fixture, and with it a new home folder, log capture, extras and
// application. SetUp builds the application on the headless backend; tests then send commands
// through answer() and play the user or the window manager through driver. Results are read from
// four places: the reply text, the backend's request list, the emitted events and the captured
// log. A derived fixture must change extras before it calls this SetUp, since build() hands them
// to the plugin.
class WindowsPlugin : public ::testing::Test {
protected:
    // The environment comes first, so that the application is built with its config and data
    // folders inside the temporary home. The state file then appears under home/config/app.orvia,
    // where the closing and stalled-loop tests look for it.
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ensure_runtime();
        build();
    }

    // Builds the application the way the tests need it and starts the driver. If the build fails,
    // ASSERT_TRUE leaves this function before app and driver are filled, so both optionals stay
    // empty.
    void build() {
        std::vector<std::string> granted;
        // The grants are taken from the plugin's own command set, so a newly added command is
        // admitted here without a change to the fixture.
        for (const auto& name : command_set().names()) granted.push_back(shell::command_key("windows", name));
        // Admitted, so that the plugin's own handler decides about them.
        for (const char* unknown : {"window_foo", "Window_Show"}) granted.push_back(shell::command_key("windows", unknown));
        shell::ShellContext context;
        context.identifier = "app.orvia";
        context.product_name = "Talvoro";
        context.version = "0.1.0";
        context.package = shell::PackageInfo{"orvia", "0.1.0", "Orvia", "test"};
        context.capability_check = shell::allow_local_commands(std::move(granted));
        shell::Builder builder;
        // The window-state plugin is registered as well, ahead of the plugin under test, whose
        // save, restore and close tests depend on a state file being written.
        builder.plugin(shell::window_state::init());
        // Null extras select the overload without arguments, which leaves the plugin with what the
        // shell itself offers. WindowsPluginOnShellExtras relies on this choice.
        builder.plugin(extras ? init(extras) : init());
        // What the application core's window-event hook does first.
        builder.on_window_event([](shell::AppHandle& app, const shell::Window& window, const shell::WindowEvent& event) {
            // Without this forwarding the plugin would see no resize, close or destroy event, and
            // the tests for reports, hiding on close and forgotten records would fail.
            on_window_event(app, window, event);
        });
        auto built = builder.build(std::move(context), std::make_unique<shell::HeadlessBackend>());
        ASSERT_TRUE(built.ok()) << built.error().message;
        // The driver is constructed from *app, so app has to be filled first and must stay in
        // place for as long as the driver exists.
        app.emplace(std::move(built).value());
        driver.emplace(*app);
        driver->start();
    }

    // The caller is the main page in every call, even when no main window is open or the command
    // is about the indicator. Which window is acted on comes from the "window" entry in args, not
    // from the caller.
    shell::CommandReply call(std::string_view command, json args) {
        shell::Caller caller{"main", "main", "orvia-ui://localhost/main", true};
        return driver->invoke_as(caller, "plugin:windows|" + std::string(command), std::move(args));
    }
    // The command's answer as JSON text, or its error text.
    std::string answer(std::string_view command, json args) {
        // A command without a result answers the JSON null, so the text "null" stands for success.
        // Failures get the prefix "error: ", which keeps them apart from any JSON answer the tests
        // expect.
        auto reply = call(command, std::move(args));
        return reply ? reply->dump() : "error: " + reply.error().message;
    }

    shell::AppHandle handle() { return app->handle(); }
    std::vector<std::string> requests() const { return driver->backend().requests(); }
    // Tests note requests().size() before a step and pass it here to see only what that step
    // added. The start is capped at the current size, so a too large value yields an empty list
    // instead of an iterator past the end.
    std::vector<std::string> requests_since(std::size_t from) const {
        auto all = requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    // Payloads are compared as dumped text, so the order of the keys matters in the expected
    // strings. The target of an event is dropped; a test that needs it reads driver->emitted()
    // itself.
    std::vector<std::string> emitted(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& delivered : driver->emitted(name)) out.push_back(delivered.event.payload.dump());
        return out;
    }
    // Takes value() without a check, so the label must name a window that exists. Tests that
    // expect a window to be gone ask driver->window() instead.
    shell::WindowModel model(std::string_view label) const { return driver->window(label).value(); }
    // Plays a resize that came from outside, such as the user dragging an edge. It reaches the
    // plugin as a window event and also changes the size the model reports, which the save and
    // restore tests build on.
    void resize(std::string_view label, shell::Size size) {
        shell::WindowEvent event;
        event.kind = shell::WindowEvent::Kind::Resized;
        event.size = size;
        driver->window_event(label, event);
    }
    // The counterpart of resize() for the position. Tests use it to put a window on a chosen
    // monitor or away from its usual spot.
    void move(std::string_view label, shell::Position position) {
        shell::WindowEvent event;
        event.kind = shell::WindowEvent::Kind::Moved;
        event.position = position;
        driver->window_event(label, event);
    }

    // Members are destroyed in reverse order, so the folder outlives the application and the
    // driver, and a late write of the state file still finds its directory.
    shell::stock::testing::TempFolder home;
    testing::LogCapture log;
    // Shared with the plugin: after build() the test can still make questions fail through this
    // pointer and read the calls the plugin made.
    std::shared_ptr<testing::ModelExtras> extras = std::make_shared<testing::ModelExtras>();
    std::optional<shell::App> app;
    // Declared last and so destroyed first, before the application it was constructed from.
    std::optional<shell::TestDriver> driver;
};

// build() grants both names, so this error comes from the plugin's own look-up and not from the
// capability check. "Window_Show" shows that names are matched with their case.
TEST_F(WindowsPlugin, UnknownCommandsAreNotHandled) {
    EXPECT_EQ(answer("window_foo", {{"window", MAIN}}), "error: Command window_foo not found");
    EXPECT_EQ(answer("Window_Show", {{"window", MAIN}}), "error: Command Window_Show not found");
    // The differently spelt name did not run window_show by accident: no window was created.
    EXPECT_FALSE(driver->window("main"));
}

TEST_F(WindowsPlugin, FirstShowOfTheMainWindow) {
    EXPECT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    // ElementsAre fixes both the order and the number of requests. The window is placed and
    // focused before it is shown.
    EXPECT_THAT(requests(), ElementsAre("main:create orvia-ui://localhost/main", "main:position", "main:focus",
                                        "main:show"));
    const auto main = model("main");
    EXPECT_TRUE(main.visible);
    EXPECT_EQ(main.config.title, "Talvoro");
    EXPECT_EQ(main.config.inner_size, (shell::Size{1200, 800}));
    EXPECT_EQ(main.config.min_inner_size, (shell::Size{1000, 700}));
    // (1920 - 1200) / 2 = 360 and (1080 - 800) / 2 = 140.
    EXPECT_EQ(main.position, (shell::Position{360, 140}));  // centred on 1920 x 1080
    const auto lines = log.lines();
    // Fatal on purpose: the next two lines index into the vector and must not run when it is
    // shorter.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], HasSubstr("no native title-bar buttons"));
    EXPECT_THAT(lines[1], HasSubstr("event=show_main_window"));

    // Shown again, with a query: focus and show only; the page is not reloaded.
    const std::size_t before = requests().size();
    EXPECT_EQ(answer("window_show", {{"window", MAIN}, {"query", "x=1"}}), "null");
    EXPECT_THAT(requests_since(before), ElementsAre("main:focus", "main:show"));
    EXPECT_EQ(model("main").url, "orvia-ui://localhost/main");
    EXPECT_EQ(log.lines().size(), 2u);  // no new showing: no new line
}

// Neither focus nor show clears the minimised state in the headless shell, so the state at the end
// proves that the command itself asked for no unminimise.
TEST_F(WindowsPlugin, ShowingAMinimisedMainWindowAsksOnlyForFocusAndShow) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    driver->window_manager_sets("main", {.minimized = true});
    const std::size_t before = requests().size();
    EXPECT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    // Work still in the queue is run before the list is compared, so that a late extra request
    // would be noticed.
    driver->pump();
    EXPECT_THAT(requests_since(before), ElementsAre("main:focus", "main:show"));
    EXPECT_TRUE(model("main").states.minimized);
}

// The indicator is created first and then adjusted one property at a time, with its position set
// before it is shown. On an open window the position is set again, which the second half checks.
TEST_F(WindowsPlugin, IndicatorPlacedAtItsSpotOnEveryShow) {
    driver->backend().set_monitors({shell::Monitor{"wide", 0, 0, 1512, 982, 1.0}});
    EXPECT_EQ(answer("window_show", {{"window", INDICATOR}, {"query", "a=1"}}), "null");
    EXPECT_THAT(requests(),
                ElementsAre("indicator:create orvia-ui://localhost/indicator?a=1", "indicator:resizable",
                            "indicator:size", "indicator:min_size", "indicator:decorations", "indicator:always_on_top",
                            "indicator:skip_taskbar", "indicator:position", "indicator:show"));
    auto indicator = model("indicator");
    // Horizontally centred: (1512 - 280) / 2 = 616. Vertically the window is 34 high and leaves 70
    // below it: 982 - 34 - 70 = 878.
    EXPECT_EQ(indicator.position, (shell::Position{616, 878}));
    EXPECT_EQ(indicator.config.inner_size, (shell::Size{280, 34}));
    EXPECT_FALSE(indicator.config.resizable);
    EXPECT_FALSE(indicator.config.decorations);
    EXPECT_TRUE(indicator.config.always_on_top);
    EXPECT_TRUE(indicator.config.transparent);
    EXPECT_TRUE(indicator.config.skip_taskbar);
    // The shadow is not a request of the shell's backend; it goes through the extras and is
    // therefore missing from the list above.
    EXPECT_THAT(extras->calls(), ElementsAre("indicator:shadow off"));
    EXPECT_THAT(log.lines(), IsEmpty());  // the indicator is not the main window

    // Moved away by hand, the window is expected back at the computed spot after the next show,
    // not where it was left.
    move("indicator", {10, 10});
    EXPECT_EQ(answer("window_show", {{"window", INDICATOR}}), "null");
    EXPECT_EQ(model("indicator").position, (shell::Position{616, 878}));
}

// An empty query and a null one are different: the empty string still adds the question mark to
// the address, while null counts as no query at all. The window is destroyed in between because a
// query only matters when the window is created.
TEST_F(WindowsPlugin, IndicatorQueryFormsAndMissingMonitor) {
    EXPECT_EQ(answer("window_show", {{"window", INDICATOR}, {"query", ""}}), "null");
    EXPECT_EQ(model("indicator").url, "orvia-ui://localhost/indicator?");
    EXPECT_EQ(answer("window_destroy", {{"window", INDICATOR}}), "null");
    // The destruction is queued, so the loop has to run before the window can be expected to be
    // gone.
    driver->pump();
    EXPECT_FALSE(driver->window("indicator"));

    EXPECT_EQ(answer("window_show", {{"window", INDICATOR}, {"query", nullptr}}), "null");
    EXPECT_EQ(model("indicator").url, "orvia-ui://localhost/indicator");
    ASSERT_EQ(answer("window_destroy", {{"window", INDICATOR}}), "null");
    driver->pump();

    driver->backend().set_monitors({});
    EXPECT_EQ(answer("window_show", {{"window", INDICATOR}}), "error: monitor not found");
    // The window was created before its spot was looked up, so it exists after the error but was
    // left hidden. model() would throw if it had not been created.
    EXPECT_FALSE(model("indicator").visible);
}

// The main window is opened first, so that a command which acted before checking its arguments
// would leave a request behind for the later check to find.
TEST_F(WindowsPlugin, ArgumentErrorsComeFirstAndChangeNothing) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    const std::size_t before = requests().size();
    // The texts are compared in full, since the page receives them as they are. The first
    // window_show case has two wrong arguments, a string for the window and a number for the
    // query, and only the window is reported: arguments are read in their declared order and the
    // first error ends the reading.
    const struct {
        const char* command;
        json args;
        std::string error;
    } cases[] = {
        {"window_set_dock_visibility", {{"visible", false}},
         "invalid args `window` for command `window_set_dock_visibility`: command window_set_dock_visibility missing "
         "required key window"},
        {"window_set_floating", {{"window", MAIN}, {"v", "yes"}},
         "invalid args `v` for command `window_set_floating`: invalid type: string \"yes\", expected a boolean"},
        {"window_position", {{"window", MAIN}, {"pos", "top"}},
         "invalid args `pos` for command `window_position`: unknown variant `top`, expected one of `left-half`, "
         "`right-half`, `center`"},
        {"window_show", {{"window", "main"}, {"query", 5}},
         "invalid args `window` for command `window_show`: invalid type: string \"main\", expected adjacently tagged "
         "enum OrviaWindow"},
        {"window_show", {{"window", MAIN}, {"query", 5}},
         "invalid args `query` for command `window_show`: invalid type: integer `5`, expected a string"},
        {"window_navigate", {{"path", "/x"}},
         "invalid args `window` for command `window_navigate`: command window_navigate missing required key window"},
        {"window_emit_navigate", {{"window", MAIN}},
         "invalid args `path` for command `window_emit_navigate`: command window_emit_navigate missing required key path"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.command, c.args), "error: " + c.error) << c.command;
    // None of the refused calls reached the open window, not even those whose first argument was
    // valid.
    EXPECT_THAT(requests_since(before), IsEmpty());
    // The refused window_set_floating with "yes" left the remembered value untouched.
    EXPECT_EQ(answer("window_get_floating", {{"window", MAIN}}), "false");
}

// A window that is not open is no error for these commands: actions answer null and questions
// answer false. The pages can therefore call them without first asking whether the window exists.
TEST_F(WindowsPlugin, WindowsThatAreNotOpen) {
    for (const char* command : {"window_hide", "window_destroy", "window_resize_default", "window_minimize",
                                "window_maximize", "window_unmaximize", "window_close", "window_restore_state",
                                "window_traffic_light_center_y"})
        EXPECT_EQ(answer(command, {{"window", INDICATOR}}), "null") << command;
    EXPECT_EQ(answer("window_position", {{"window", INDICATOR}, {"pos", "center"}}), "null");
    EXPECT_EQ(answer("window_navigate", {{"window", INDICATOR}, {"path", "/x"}}), "null");
    EXPECT_EQ(answer("window_emit_navigate", {{"window", INDICATOR}, {"path", "/x"}}), "null");
    EXPECT_EQ(answer("window_set_floating", {{"window", INDICATOR}, {"v", true}}), "null");
    for (const char* command : {"window_is_visible", "window_is_maximized", "window_get_floating"})
        EXPECT_EQ(answer(command, {{"window", INDICATOR}}), "false") << command;
    // With nothing open, no command may create a window as a side effect or send an event.
    // emitted() is called without a name here and so covers events of every name.
    EXPECT_THAT(requests(), IsEmpty());
    EXPECT_THAT(driver->emitted(), IsEmpty());
}

// Walks the plain commands through one open window and checks the requests they cause. The
// questions themselves leave no entry in the request list.
TEST_F(WindowsPlugin, SimpleRequestsReachTheWindow) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    EXPECT_EQ(answer("window_is_visible", {{"window", MAIN}}), "true");
    // Not const, because the same variable marks a second starting point further down.
    std::size_t before = requests().size();
    // The window manager answers each request before the next question reaches the window.
    EXPECT_EQ(answer("window_maximize", {{"window", MAIN}}), "null");
    EXPECT_EQ(answer("window_is_maximized", {{"window", MAIN}}), "true");
    EXPECT_EQ(answer("window_unmaximize", {{"window", MAIN}}), "null");
    EXPECT_EQ(answer("window_is_maximized", {{"window", MAIN}}), "false");
    EXPECT_EQ(answer("window_minimize", {{"window", MAIN}}), "null");
    driver->pump();
    EXPECT_TRUE(model("main").states.minimized);
    EXPECT_THAT(requests_since(before), ElementsAre("main:maximize", "main:unmaximize", "main:minimize"));
    ASSERT_EQ(answer("window_set_floating", {{"window", MAIN}, {"v", false}}), "null");

    before = requests().size();
    EXPECT_EQ(answer("window_resize_default", {{"window", MAIN}}), "null");
    EXPECT_EQ(answer("window_hide", {{"window", MAIN}}), "null");
    EXPECT_EQ(answer("window_is_visible", {{"window", MAIN}}), "false");
    // The visibility question in between adds nothing, and the default size is asked for as a
    // single size request.
    EXPECT_THAT(requests_since(before), ElementsAre("main:size", "main:hide"));

    // The failure is set for the next hide of this window only. The command has already answered
    // null by the time the change is tried, so the refusal cannot appear in its reply.
    driver->backend().fail_next("main", shell::WindowChange::Hidden, "the window manager refused");
    EXPECT_EQ(answer("window_hide", {{"window", MAIN}}), "null");  // queued: accepted before it runs
    // The same holds for a failing resize: the reply only says that the request was accepted.
    driver->backend().fail_next("main", shell::WindowChange::Size, "boom");
    EXPECT_EQ(answer("window_resize_default", {{"window", MAIN}}), "null");
}

TEST_F(WindowsPlugin, FloatingIsRememberedOnlyWhenItWasApplied) {
    // The indicator is always on top from its creation, yet window_get_floating answers false. The
    // answer comes from the plugin's own record and not from the window's property.
    ASSERT_EQ(answer("window_show", {{"window", INDICATOR}}), "null");
    // Created always on top, but never floated by the user.
    EXPECT_EQ(answer("window_get_floating", {{"window", INDICATOR}}), "false");
    EXPECT_EQ(answer("window_set_floating", {{"window", INDICATOR}, {"v", true}}), "null");
    EXPECT_EQ(answer("window_get_floating", {{"window", INDICATOR}}), "true");
    // The flag is kept per window, so floating the indicator says nothing about the main window.
    EXPECT_EQ(answer("window_get_floating", {{"window", MAIN}}), "false");

    // The main window is not open: nothing remembered.
    EXPECT_EQ(answer("window_set_floating", {{"window", MAIN}, {"v", true}}), "null");
    // The command answered null although there was no window to apply it to, and the record was
    // left at false. Remembering it anyway would claim a state that no window has.
    EXPECT_EQ(answer("window_get_floating", {{"window", MAIN}}), "false");
}

// The two monitors differ in size and the second one does not start at 0, so a placement that used
// the wrong monitor or forgot its origin would give other numbers.
TEST_F(WindowsPlugin, PlacementOnTheWindowsOwnMonitor) {
    driver->backend().set_monitors({shell::Monitor{"left", 0, 0, 1440, 900, 1.0},
                                    shell::Monitor{"right", 1440, 0, 1920, 1080, 1.0}});
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    driver->frame_size("main", {0, 28});  // a title bar: outer height 828
    // With a window of 1200 x 828 on the left monitor, "right-half" means flush with the right
    // edge: 1440 - 1200 = 240. "center" gives (1440 - 1200) / 2 = 120, and every y is (900 - 828)
    // / 2 = 36. On the right monitor the offsets are 0, 720 and 360 added to its origin 1440, with
    // y = (1080 - 828) / 2 = 126.
    const struct {
        shell::Position start;
        const char* pos;
        shell::Position expected;
    } cases[] = {
        {{100, 50}, "left-half", {0, 36}},
        {{100, 50}, "right-half", {240, 36}},
        {{100, 50}, "center", {120, 36}},
        // On the right monitor: measured from its origin, so it stays there.
        {{1500, 100}, "left-half", {1440 + 0, 126}},
        {{1500, 100}, "right-half", {1440 + 720, 126}},
        {{1500, 100}, "center", {1440 + 360, 126}},
    };
    for (const auto& c : cases) {
        // Each case starts from its own position again, since the one before has moved the window
        // and the monitor is chosen by where the window is now.
        move("main", c.start);
        EXPECT_EQ(answer("window_position", {{"window", MAIN}, {"pos", c.pos}}), "null") << c.pos;
        EXPECT_EQ(model("main").position, c.expected) << c.pos << " from " << c.start.x;
    }
    move("main", {5000, 5000});  // on no monitor
    // No fallback to another monitor: a window outside all of them is reported as an error.
    EXPECT_EQ(answer("window_position", {{"window", MAIN}, {"pos", "center"}}), "error: monitor not found");
}

// The two commands differ in effect: window_navigate loads a new address in the window, while
// window_emit_navigate only sends an event with the path to that window's page.
TEST_F(WindowsPlugin, NavigateLoadsAndEmitNavigateTargetsOneWindow) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    ASSERT_EQ(answer("window_show", {{"window", INDICATOR}}), "null");
    EXPECT_EQ(answer("window_navigate", {{"window", MAIN}, {"path", "/main?tab=a b"}}), "null");
    // The space is percent-encoded on the way into the address. The path given to
    // window_emit_navigate is passed on unchanged.
    EXPECT_EQ(model("main").url, "orvia-ui://localhost/main?tab=a%20b");
    EXPECT_EQ(answer("window_navigate", {{"window", MAIN}, {"path", "/main"}}), "null");
    EXPECT_EQ(model("main").url, "orvia-ui://localhost/main");

    EXPECT_EQ(answer("window_emit_navigate", {{"window", INDICATOR}, {"path", "/settings?tab=1"}}), "null");
    EXPECT_EQ(answer("window_emit_navigate", {{"window", INDICATOR}, {"path", ""}}), "null");
    const auto sent = driver->emitted("plugin:windows:navigate");
    // The empty path counts as well: it is sent like any other and not dropped.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event.payload.dump(), R"({"path":"/settings?tab=1"})");
    // Both windows are open, so the target shows that the event is addressed to the indicator
    // alone.
    EXPECT_EQ(sent[0].event.target, std::optional<std::string>("indicator"));
    EXPECT_EQ(sent[1].event.payload.dump(), R"({"path":""})");
}

// A report is made for each resize of the main window, even when nothing has changed since the
// last one. The expected five come from the maximise, the two equal resizes, the fullscreen change
// and the last resize; the indicator and the minimise add none.
TEST_F(WindowsPlugin, ResizesOfTheMainWindowAreReported) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    ASSERT_EQ(answer("window_show", {{"window", INDICATOR}}), "null");
    // The user maximises the main window: the state change comes with a resize.
    driver->window_manager_sets("main", {.maximized = true});
    resize("main", {1920, 1080});
    resize("main", {1920, 1080});
    resize("indicator", {300, 40});
    driver->window_manager_sets("indicator", {.maximized = true});
    // Minimising resizes nothing: no report.
    driver->window_manager_sets("main", {.minimized = true, .maximized = true});
    // The states given here replace the earlier ones, so the fullscreen report shows the window as
    // no longer minimised or maximised.
    driver->window_manager_sets("main", {.fullscreen = true});
    // From here on the window's state cannot be asked. The following resize is still reported,
    // with false for every state that could not be learnt.
    extras->fail_questions("main");
    resize("main", {1300, 900});
    const std::string maximized =
        R"({"window":{"type":"main"},"is_maximized":true,"is_fullscreen":false,"is_minimized":false})";
    const std::string fullscreen =
        R"({"window":{"type":"main"},"is_maximized":false,"is_fullscreen":true,"is_minimized":false})";
    const std::string unknown =
        R"({"window":{"type":"main"},"is_maximized":false,"is_fullscreen":false,"is_minimized":false})";
    EXPECT_THAT(emitted("plugin:windows:window-state-changed"),
                ElementsAre(maximized, maximized, maximized, fullscreen, unknown));
}

// A close request for the main window is answered by hiding it, so the page stays loaded and the
// next show is quick and keeps its address.
TEST_F(WindowsPlugin, ClosingTheMainWindowSavesAndHidesIt) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    // Gives the page an address other than its first one, so that the last check can tell a kept
    // page from a newly loaded one.
    ASSERT_EQ(answer("window_navigate", {{"window", MAIN}, {"path", "/main?page=2"}}), "null");
    const std::size_t before = requests().size();
    EXPECT_EQ(answer("window_close", {{"window", MAIN}}), "null");
    driver->pump();
    // One hide and nothing else: the window is not destroyed, which the next line confirms.
    EXPECT_THAT(requests_since(before), ElementsAre("main:hide"));
    ASSERT_TRUE(driver->window("main"));
    EXPECT_EQ(answer("window_is_visible", {{"window", MAIN}}), "false");
    EXPECT_TRUE(std::filesystem::exists(home / "config/app.orvia/.window-state.json"));
    const auto lines = log.lines();
    // Guards the iterator arithmetic below, which needs at least three lines.
    ASSERT_GE(lines.size(), 3u);
    // The order is part of the check: the state is saved before the window is hidden and its
    // record changed.
    EXPECT_THAT(std::vector(lines.end() - 3, lines.end()),
                ElementsAre("INFO windows::events: Received a close request for the main window",
                            "INFO windows::ext: Saved the window state",
                            HasSubstr("event=hide_main_window")));

    // Shown again: the same window with its page.
    const std::size_t again = requests().size();
    EXPECT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    EXPECT_THAT(requests_since(again), ElementsAre("main:focus", "main:show"));
    EXPECT_EQ(model("main").url, "orvia-ui://localhost/main?page=2");
}

// When hiding fails, the close is allowed to go through. Otherwise the user would face a window
// that neither hides nor closes.
TEST_F(WindowsPlugin, MainWindowThatCannotHideCloses) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    driver->backend().fail_next("main", shell::WindowChange::Hidden, "the window manager refused");
    driver->close_button("main");
    EXPECT_FALSE(driver->window("main"));
    // Since the window really ended, the pages are told so by an event, which a mere hide does not
    // send.
    EXPECT_THAT(emitted("plugin:windows:window-destroyed"), ElementsAre(R"({"window":{"type":"main"}})"));
}

// Seven steps but only four log lines: the repeated show, the repeated close and the destruction
// change no visibility and write none.
TEST_F(WindowsPlugin, SessionIdChangesExactlyWhenTheMainWindowIsShownAgain) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    driver->close_button("main");
    driver->close_button("main");  // hidden already: nothing new
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    ASSERT_EQ(answer("window_destroy", {{"window", MAIN}}), "null");
    driver->pump();
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");

    std::vector<std::pair<std::string, std::string>> updates;
    // Captures the event name and the 36-character identifier. The end anchor makes the identifier
    // the last thing on the line, and log lines of other kinds simply do not match.
    const std::regex line("Updated the main window visibility state: event=(\\w+), session_id=([0-9a-f-]{36})$");
    for (const auto& text : log.lines()) {
        std::smatch match;
        if (std::regex_search(text, match, line)) updates.emplace_back(match[1], match[2]);
    }
    // Show, hide (close), show, and after the destruction a fresh record: show again.
    ASSERT_EQ(updates.size(), 4u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(updates[0].first, "show_main_window");
    // The hide belongs to the showing it ends, so it carries the identifier of the first show.
    EXPECT_EQ(updates[1], std::make_pair(std::string("hide_main_window"), updates[0].second));
    EXPECT_EQ(updates[2].first, "show_main_window");
    EXPECT_EQ(updates[3].first, "show_main_window");
    // A set drops duplicates, so a size of three proves that no two showings share an identifier.
    std::set<std::string> shown{updates[0].second, updates[2].second, updates[3].second};
    EXPECT_EQ(shown.size(), 3u);
}

TEST_F(WindowsPlugin, DestroyedIndicatorForgetsItsRecordOnly) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    ASSERT_EQ(answer("window_show", {{"window", INDICATOR}}), "null");
    ASSERT_EQ(answer("window_set_floating", {{"window", INDICATOR}, {"v", true}}), "null");
    // Noted before the indicator closes, to be compared afterwards: the records are kept per
    // window, and ending one must not disturb the other.
    const auto main_before = handle().state<State>().record(OrviaWindow::Main);

    driver->close_button("indicator");
    EXPECT_FALSE(driver->window("indicator"));
    EXPECT_THAT(emitted("plugin:windows:window-destroyed"), ElementsAre(R"({"window":{"type":"indicator"}})"));
    // The flag was true before the close, so false shows that the record was reset together with
    // the window.
    EXPECT_EQ(answer("window_get_floating", {{"window", INDICATOR}}), "false");
    // The main window is still on screen, and its showing goes on.
    const auto main_after = handle().state<State>().record(OrviaWindow::Main);
    // Both look-ups are checked before either is dereferenced below.
    ASSERT_TRUE(main_after && main_before);
    EXPECT_TRUE(main_after->visible);
    EXPECT_EQ(main_after->session_id, main_before->session_id);
    EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("hide_main_window"))));

    // The main window's own end: its record starts afresh, hidden, with a new identifier.
    ASSERT_EQ(answer("window_set_floating", {{"window", MAIN}, {"v", true}}), "null");
    ASSERT_EQ(answer("window_destroy", {{"window", MAIN}}), "null");
    driver->pump();
    // The record is still there after the window has gone, but with its initial values and not the
    // last ones.
    const auto main_gone = handle().state<State>().record(OrviaWindow::Main);
    ASSERT_TRUE(main_gone);
    EXPECT_FALSE(main_gone->visible);
    EXPECT_FALSE(main_gone->floating);
    EXPECT_NE(main_gone->session_id, main_before->session_id);
    // The destruction resets the record directly, without passing through a hide, so no hide line
    // appears.
    EXPECT_THAT(log.lines(), Contains(HasSubstr("hide_main_window")).Times(0));
}

TEST_F(WindowsPlugin, OtherWindowsAreNotOurs) {
    // A label that the plugin does not know. The application may open such windows itself, and the
    // plugin has to let their events pass.
    auto module = handle().create_window(shell::WindowConfig{.label = "tessary-module-x"});
    ASSERT_TRUE(module.ok());
    driver->close_button("tessary-module-x");
    EXPECT_FALSE(driver->window("tessary-module-x"));
    // The label is parsed in the event handler, and failing there leads to a warning and nothing
    // more. The close is not held back either, unlike that of the main window.
    EXPECT_THAT(log.lines(), ElementsAre("WARN windows::events: Failed to parse the window label: VariantNotFound",
                                         "WARN windows::events: Failed to parse the window label: VariantNotFound"));
    EXPECT_THAT(driver->emitted("plugin:windows:window-destroyed"), IsEmpty());
}

// Follows one state file through its life: missing, written, read back, and read back with a size
// that is too small.
TEST_F(WindowsPlugin, SavedSizeAndPositionRoundTrip) {
    // No state file yet: nothing is restored, not even a too small window.
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    // Smaller than the minimum of 1000 x 700 on purpose. Without a file the restore ends early and
    // the enlarging step is not reached, so the size stays.
    resize("main", {900, 600});
    EXPECT_EQ(answer("window_restore_state", {{"window", MAIN}}), "null");
    EXPECT_EQ(model("main").config.inner_size, (shell::Size{900, 600}));
    auto lines = log.lines();
    EXPECT_THAT(std::vector(lines.end() - 2, lines.end()),
                ElementsAre("INFO windows::ext: Resolved the window state file metadata: "
                            "file_name=Some(\".window-state.json\"), exists=false",
                            "INFO windows::ext: Window state file not found; skipping restore"));

    resize("main", {1300, 900});
    move("main", {40, 30});
    // The window argument does not narrow the save: the indicator is named and is not even open,
    // yet the main window's size and position are written.
    EXPECT_EQ(answer("window_save_state", {{"window", INDICATOR}}), "null");  // saves every window
    // Other values than the saved ones, so that the restore has something to undo.
    resize("main", {1100, 750});
    move("main", {300, 200});
    EXPECT_EQ(answer("window_restore_state", {{"window", MAIN}}), "null");
    EXPECT_EQ(model("main").config.inner_size, (shell::Size{1300, 900}));
    EXPECT_EQ(model("main").position, (shell::Position{40, 30}));

    // A saved size below the minimum is enlarged after the restore.
    resize("main", {800, 600});
    ASSERT_EQ(answer("window_save_state", {{"window", MAIN}}), "null");
    // Back to a valid size first. The final 1000 x 700 must therefore come from the file's 800 x
    // 600 being enlarged, which the log line below spells out.
    resize("main", {1200, 800});
    EXPECT_EQ(answer("window_restore_state", {{"window", MAIN}}), "null");
    EXPECT_EQ(model("main").config.inner_size, (shell::Size{1000, 700}));
    lines = log.lines();
    EXPECT_THAT(std::vector(lines.end() - 2, lines.end()),
                ElementsAre("INFO windows::ext: Restored the window state",
                            "INFO windows: Clamped Main inner size from (800px, 600px) to (1000px, 700px) logical px"));

    // The indicator is not open: only the metadata line.
    const std::size_t count = log.lines().size();
    EXPECT_EQ(answer("window_restore_state", {{"window", INDICATOR}}), "null");
    lines = log.lines();
    // Exactly one more line: neither a restore nor an enlargement is logged for a window that is
    // not open.
    ASSERT_EQ(lines.size(), count + 1);
    EXPECT_THAT(lines.back(), HasSubstr("exists=true"));
}

// The enlarging step after a restore asks whether the window is minimised and skips it if so,
// which leaves 800 x 600 below the minimum.
TEST_F(WindowsPlugin, ClampLeavesAMinimisedWindowAlone) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    resize("main", {800, 600});
    ASSERT_EQ(answer("window_save_state", {{"window", MAIN}}), "null");
    driver->window_manager_sets("main", {.minimized = true});
    EXPECT_EQ(answer("window_restore_state", {{"window", MAIN}}), "null");
    EXPECT_EQ(model("main").config.inner_size, (shell::Size{800, 600}));
    // The window is in fact still minimised. Only the failing question makes the plugin treat it
    // as not minimised, and the size is raised to 1000 x 700.
    extras->fail_questions("main");  // counts as not minimised
    EXPECT_EQ(answer("window_restore_state", {{"window", MAIN}}), "null");
    EXPECT_EQ(model("main").config.inner_size, (shell::Size{1000, 700}));
}

// The setting is for the whole application: the first call names the indicator and yet changes the
// main window. The window argument is required but does not select what is changed.
TEST_F(WindowsPlugin, DockVisibilityBecomesTaskbarEntries) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    ASSERT_EQ(answer("window_show", {{"window", INDICATOR}}), "null");
    EXPECT_FALSE(model("main").config.skip_taskbar);
    EXPECT_TRUE(model("indicator").config.skip_taskbar);
    EXPECT_EQ(answer("window_set_dock_visibility", {{"window", INDICATOR}, {"visible", false}}), "null");
    // The change is applied through the loop's queue, so the properties can be read only after a
    // pump.
    driver->pump();
    EXPECT_TRUE(model("main").config.skip_taskbar);
    EXPECT_TRUE(model("indicator").config.skip_taskbar);
    EXPECT_EQ(answer("window_set_dock_visibility", {{"window", MAIN}, {"visible", true}}), "null");
    driver->pump();
    EXPECT_FALSE(model("main").config.skip_taskbar);
    EXPECT_TRUE(model("indicator").config.skip_taskbar);  // the indicator never has an entry
    EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("Failed to apply the Dock visibility"))));
}

TEST_F(WindowsPlugin, TrafficLightCentreWithoutNativeButtonsIsNull) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    // Null is a regular answer and means there are no buttons to align to. With a native title bar
    // the same command answers a number.
    EXPECT_EQ(answer("window_traffic_light_center_y", {{"window", MAIN}}), "null");
}

TEST_F(WindowsPlugin, CornerClipIsQueuedForTheMainThread) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    // Two steps may fail here: value() takes the outcome of the look-up itself, and the check
    // after it makes sure that a webview was found.
    auto webview = handle().get_webview("main").value();
    ASSERT_TRUE(webview);
    // Success says only that the clip was queued. Whether it was applied shows after the pump.
    ASSERT_TRUE(clip_to_rounded_bounds(handle(), *webview, 18.0).ok());
    EXPECT_THAT(extras->calls(), IsEmpty());  // not yet: it runs later on the main thread
    driver->pump();
    EXPECT_THAT(extras->calls(), ElementsAre("main:clip 18"));
}

// Pins the number and order of the described commands and events. A new command or event has to be
// added here too, and the indices below shift if it is placed in the middle.
TEST_F(WindowsPlugin, TypedDescriptionNamesEveryCommandInOrder) {
    const shell::PluginCatalogue& description = catalogue();
    ASSERT_EQ(description.commands.size(), 19u);
    EXPECT_EQ(description.commands[0].name, "window_show");
    EXPECT_EQ(description.commands[18].name, "window_set_dock_visibility");
    EXPECT_EQ(description.commands[18].arguments[0].key, "window");
    EXPECT_EQ(description.commands[15].result.spelling(), "f64 | null");
    std::vector<std::string> events;
    for (const auto& event : description.events) events.push_back(event.name);
    EXPECT_THAT(events, ElementsAre("navigate", "window-destroyed", "main-window-state", "window-state-changed"));
    // Fields without a value are written as null and not left out, so the page finds both keys in
    // every payload.
    EXPECT_EQ(MainWindowState{}.to_json().dump(), R"({"left_sidebar_expanded":null,"right_panel_expanded":null})");
}

// The arguments each command's record declares, under the keys the reader takes, with the
// catalogue's type spellings.
TEST_F(WindowsPlugin, TypedDescriptionArgumentsComeFromTheRecords) {
    struct Case {
        const char* command;
        std::vector<std::pair<std::string, std::string>> args;  // key, type
        const char* result;
    };
    // A sample with each kind of argument and result, not the full list of commands. An optional
    // argument shows in its type, as with "string | null" for the query.
    const Case cases[] = {
        {"window_show", {{"window", "OrviaWindow"}, {"query", "string | null"}}, "null"},
        {"window_position", {{"window", "OrviaWindow"}, {"pos", "KnownPosition"}}, "null"},
        {"window_set_floating", {{"window", "OrviaWindow"}, {"v", "bool"}}, "null"},
        {"window_navigate", {{"window", "OrviaWindow"}, {"path", "string"}}, "null"},
        {"window_set_dock_visibility", {{"window", "OrviaWindow"}, {"visible", "bool"}}, "null"},
        {"window_get_floating", {{"window", "OrviaWindow"}}, "bool"},
        {"window_save_state", {{"window", "OrviaWindow"}}, "null"},
    };
    const shell::PluginCatalogue& description = catalogue();
    for (const auto& c : cases) {
        const shell::CommandSignature* found = description.command(c.command);
        // Fatal, because the pointer is dereferenced in the following lines. It ends the whole
        // test, so later cases are not looked at.
        ASSERT_NE(found, nullptr) << c.command;
        std::vector<std::pair<std::string, std::string>> args;
        for (const auto& argument : found->arguments) args.emplace_back(argument.key, argument.type.spelling());
        // Comparing whole vectors checks the number and the order of the arguments along with
        // their keys and types.
        EXPECT_EQ(args, c.args) << c.command;
        EXPECT_EQ(found->result.spelling(), c.result) << c.command;
    }
}

// A backend with a native title bar: the refresh runs after the main window is created.
class WindowsPluginWithTitlebar : public WindowsPlugin {
protected:
    // The extras must have their title bar before the base SetUp, because build() hands them to
    // the plugin there.
    void SetUp() override {
        views = std::make_shared<testing::FakeTitlebar>();
        extras->titlebar_window = std::make_shared<testing::FakeTitlebarWindow>(views);
        WindowsPlugin::SetUp();
    }
    // Runs before the members are destroyed, so the fake title bar is told about the end while the
    // application and the driver still exist.
    void TearDown() override { views->process_ends(); }
    std::shared_ptr<testing::FakeTitlebar> views;
};

TEST_F(WindowsPluginWithTitlebar, RefreshNudgesThenLaysTheButtonsOut) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    // The refresh starts with a delay after the creation, so the test keeps the loop running until
    // an observer is registered instead of checking at once.
    ASSERT_TRUE(driver->pump_until([&] { return views->observer_count() == 1; }));
    EXPECT_EQ(views->frame(testing::FakeTitlebar::CLOSE).x, 28);
    // Reapply, nudge, restore: each a resize the window-event handler reports.
    auto all = requests();
    // The creation itself makes no size request, so all three belong to the refresh. The last one
    // has to bring back 1200 x 800, which the next check confirms.
    EXPECT_EQ(std::count(all.begin(), all.end(), "main:size"), 3);
    EXPECT_EQ(model("main").config.inner_size, (shell::Size{1200, 800}));
    // A floating-point number keeps its fraction in JSON text, hence "34.0" and not "34".
    EXPECT_EQ(answer("window_traffic_light_center_y", {{"window", MAIN}}), "34.0");

    // Shown again: no second refresh.
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    // Longer than the 120 ms after which a refresh would start, so a wrongly scheduled second one
    // would show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    driver->pump();
    all = requests();
    EXPECT_EQ(std::count(all.begin(), all.end(), "main:size"), 3);
}

TEST_F(WindowsPluginWithTitlebar, NoRefreshForAMinimisedNewWindow) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    // The questions asked so far are the baseline. Counting from it leaves only those of the
    // refresh.
    const int asked = extras->questions("main");  // the creation's clamp asked once
    // Minimised before the refresh (120 ms after the creation) looks at it.
    driver->window_manager_sets("main", {.minimized = true});
    // Waits until the refresh has really asked. Without this the checks below could pass merely
    // because it had not started yet.
    ASSERT_TRUE(driver->pump_until([&] { return extras->questions("main") > asked; }));
    // Answered minimised, it asks nothing more and resizes nothing.
    driver->pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(extras->questions("main"), asked + 1);
    auto all = requests();
    // Not even the first of the three resizes is made: the question comes before any change.
    EXPECT_EQ(std::count(all.begin(), all.end(), "main:size"), 0);
    EXPECT_EQ(views->observer_count(), 0u);
}

// What the shell's own window model gives, without a backend's extras.
class WindowsPluginOnShellExtras : public WindowsPlugin {
protected:
    void SetUp() override {
        // Must come before the base SetUp, where build() chooses the plugin's init by this
        // pointer.
        extras.reset();
        WindowsPlugin::SetUp();
    }
};

TEST_F(WindowsPluginOnShellExtras, RequestsAndQueriesGoThroughTheShell) {
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    std::size_t before = requests().size();
    EXPECT_EQ(answer("window_maximize", {{"window", MAIN}}), "null");
    EXPECT_EQ(answer("window_is_maximized", {{"window", MAIN}}), "true");
    EXPECT_EQ(answer("window_unmaximize", {{"window", MAIN}}), "null");
    EXPECT_EQ(answer("window_minimize", {{"window", MAIN}}), "null");
    driver->pump();
    EXPECT_THAT(requests_since(before), ElementsAre("main:maximize", "main:unmaximize", "main:minimize"));
    // Compares the whole set of states, so the earlier maximise must be gone as well.
    EXPECT_EQ(model("main").states, (shell::WindowStates{.minimized = true}));
    // The resize that came with the unmaximise reported the states the window manager gave.
    EXPECT_THAT(emitted("plugin:windows:window-state-changed"),
                ElementsAre(HasSubstr("\"is_maximized\":true"), HasSubstr("\"is_maximized\":false")));

    // A desktop without a window manager answers nothing: the states stay as they were.
    driver->backend().set_window_manager_answers(false);
    // Accepted like before, though nothing will act on it. The question after it must report the
    // real state and not what was asked for.
    EXPECT_EQ(answer("window_maximize", {{"window", MAIN}}), "null");
    EXPECT_EQ(answer("window_is_maximized", {{"window", MAIN}}), "false");

    // The frame comes from the shell: a placement measures the outer size.
    driver->frame_size("main", {10, 40});
    EXPECT_EQ(answer("window_position", {{"window", MAIN}, {"pos", "center"}}), "null");
    // The outer size is 1200 + 10 by 800 + 40, so the position is (355, 120). Using the inner size
    // would give (360, 140).
    EXPECT_EQ(model("main").position, (shell::Position{(1920 - 1210) / 2.0, (1080 - 840) / 2.0}));

    EXPECT_EQ(answer("window_traffic_light_center_y", {{"window", MAIN}}), "null");
    EXPECT_THAT(log.lines(), Contains("INFO windows::ext: The main window has no native title-bar buttons here; "
                                      "skipping the title-bar layout refresh"));

    EXPECT_EQ(answer("window_set_dock_visibility", {{"window", MAIN}, {"visible", false}}), "null");
    driver->pump();
    EXPECT_TRUE(model("main").config.skip_taskbar);
    EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("Failed to apply the Dock visibility"))));

    auto webview = handle().get_webview("main").value();
    ASSERT_TRUE(webview);
    ASSERT_TRUE(clip_to_rounded_bounds(handle(), *webview, 18.0).ok());
    driver->pump();
    // Here the clip arrives as a request of the shell's backend, where the other fixture saw it as
    // a call on the extras.
    EXPECT_THAT(requests(), Contains("main:clip 18"));
    EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("Failed to clip the corners"))));
}

// A loop that does not take the window look-up up within the query bound: each command answers
// that error instead of acting as if the window were not open (null, false, nothing saved).
TEST_F(WindowsPlugin, StalledLoopMakesTheCommandsAnswerTheBoundsError) {
    using namespace std::chrono_literals;
    ASSERT_EQ(answer("window_show", {{"window", MAIN}}), "null");
    const auto saved_state = home / "config" / "app.orvia" / ".window-state.json";
    // The overloads that take an error code do not throw. A file that is already missing is no
    // failure here.
    std::error_code ignored;
    // Clears the ground for the last check: a file found there at the end must have been written
    // by the stalled save.
    std::filesystem::remove(saved_state, ignored);
    // A short bound keeps the test quick, since each of the six commands has to wait it out in
    // full.
    handle().main_thread().set_query_bound(200ms);
    for (const char* command :
         {"window_hide", "window_close", "window_minimize", "window_is_visible", "window_save_state",
          "window_traffic_light_center_y"}) {
        SCOPED_TRACE(command);
        // The call() helper is not used because it returns only with the answer. Here the test
        // needs the pending reply while it leaves the loop alone.
        shell::Caller caller{"main", "main", "orvia-ui://localhost/main", true};
        // This thread is the main thread, and it does not pump meanwhile: the loop is stalled. The
        // look-up is queued, and then (given up) the reply, which reaches the page on the loop.
        auto& main_thread = handle().main_thread();
        // Taken before each command, because jobs of the command before may still be in the queue.
        const std::size_t queued = main_thread.pending_jobs();
        auto pending = driver->start_invoke(caller, "plugin:windows|" + std::string(command), {{"window", MAIN}});
        // An upper limit, so that a command that never answers fails the test instead of hanging
        // it.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (main_thread.pending_jobs() < queued + 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(main_thread.pending_jobs(), queued + 2) << "no answer while the loop was stalled";
        // Only now does the loop run. It comes upon the abandoned look-up first and then delivers
        // the reply, and the late look-up must not set the command going after all.
        ASSERT_TRUE(driver->pump_until([&] { return pending->ready(); }));
        const auto reply = *pending->get();
        ASSERT_FALSE(reply) << "answered " << reply->dump();
        // Saving concerns all windows and therefore asks for the list, while the other commands
        // look up the one window they were given. The error text names the question that went
        // unanswered.
        const std::string question = std::string(command) == "window_save_state" ? "windows" : "get_window `main`";
        EXPECT_EQ(reply.error().message, shell::unanswered_query_error(200ms, question));
    }
    // The usual bound is put back before the remaining work is run and the outcome is examined.
    handle().main_thread().set_query_bound(shell::QUERY_BOUND);
    driver->pump();
    // The window must be as it was before the loop: the hide, close and minimise commands answered
    // with an error, so none of them may have taken effect later.
    const auto main = model("main");
    EXPECT_TRUE(main.visible) << "hidden or closed after all";
    EXPECT_FALSE(main.states.minimized);
    EXPECT_FALSE(std::filesystem::exists(saved_state, ignored)) << "a save without the windows was written";
}

}  // namespace
}  // namespace orvia::windows
