// The automation switch on the command line, what the plugins get from it, and the webview an
// automation session is given.

#include "src/tests/fixture.hpp"

#include <gmock/gmock.h>

namespace orvia_lib::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Each case gives the arguments as typed and the three results expected: the switch's state, the
// arguments left over, and the first option refused. A refused option is reported but stays in the
// arguments.
TEST(CommandLine, TheSwitchIsTakenOutOfTheArgumentsWhereverItStands) {
    struct Case {
        std::vector<const char*> argv;
        bool automation;
        std::vector<std::string> args;
        std::optional<std::string> unknown;  // the option refused, if any
    };
    // Repeating the switch changes nothing, and a lone "-" counts as an unknown option, while the
    // help and version options do not. The last case has no arguments at all, not even a program
    // name.
    const std::vector<Case> cases{
        {{"orvia"}, false, {"orvia"}, {}},
        {{"orvia", "--automation"}, true, {"orvia"}, {}},
        {{"orvia", "orvia://open/x", "--automation"}, true, {"orvia", "orvia://open/x"}, {}},
        {{"orvia", "--automation", "--automation"}, true, {"orvia"}, {}},
        // Only the exact switch: near misses stay arguments, and the first is refused as an option.
        {{"orvia", "--automation=1", "-automation", "--Automation"}, false,
         {"orvia", "--automation=1", "-automation", "--Automation"}, "--automation=1"},
        {{"orvia", "orvia://open/x", "-x"}, false, {"orvia", "orvia://open/x", "-x"}, "-x"},
        {{"orvia", "--help", "-h", "--version"}, false, {"orvia", "--help", "-h", "--version"}, {}},
        {{"orvia", "-"}, false, {"orvia", "-"}, "-"},
        // argv[0] is the program, even when it is named like the switch.
        {{"--automation"}, false, {"--automation"}, {}},
        {{}, false, {}, {}},
    };
    for (const auto& c : cases) {
        auto line = read_command_line(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(line.automation, c.automation) << ::testing::PrintToString(c.args);
        EXPECT_THAT(line.args, ElementsAreArray(c.args));
        EXPECT_EQ(line.unknown_option, c.unknown) << ::testing::PrintToString(c.args);
    }
}

// Both launches go through read_command_line and then plugin_options, so this checks what the
// single-instance and deep-link plugins receive. `instead_of_hand_over` is set for the automation
// launch alone.
TEST(CommandLine, OnlyAnAutomationLaunchRefusesToHandOver) {
    const char* plain[] = {"orvia", "orvia://open/x"};
    auto normal = plugin_options(read_command_line(2, plain));
    ASSERT_TRUE(normal.single_instance.self);
    EXPECT_THAT(normal.single_instance.self->args, ElementsAreArray({"orvia", "orvia://open/x"}));
    EXPECT_FALSE(normal.single_instance.instead_of_hand_over);
    ASSERT_TRUE(normal.deep_link.first_launch_args);
    EXPECT_THAT(*normal.deep_link.first_launch_args, ElementsAreArray({"orvia", "orvia://open/x"}));

    const char* driven[] = {"orvia", "--automation", "orvia://open/x"};
    auto automation = plugin_options(read_command_line(3, driven));
    EXPECT_TRUE(automation.single_instance.instead_of_hand_over);
    ASSERT_TRUE(automation.deep_link.first_launch_args);
    EXPECT_THAT(*automation.deep_link.first_launch_args, ElementsAreArray({"orvia", "orvia://open/x"}));
}

class AutomationWebview : public AppFixture {};

// automation_webview must cope with two states: the main window destroyed, where it creates the
// window anew, and the window present but hidden, where it shows it. In both cases the window ends
// up visible.
TEST_F(AutomationWebview, IsTheMainWindowsShownAndCreatedWhenMissing) {
    build();
    start();
    // destroy() is used because the close button only hides the main window. The loop is then
    // pumped so that the window is gone from the driver before the webview is asked for.
    ASSERT_TRUE(handle().get_window("main").value()->destroy());
    driver().pump();
    ASSERT_FALSE(driver().window("main"));

    auto app = handle();
    auto label = automation_webview(app);
    ASSERT_TRUE(label) << label.error().message;
    EXPECT_EQ(*label, "main");
    driver().pump();
    ASSERT_TRUE(driver().window("main"));
    EXPECT_TRUE(driver().window("main")->visible);

    ASSERT_TRUE(handle().get_window("main").value()->hide());
    driver().pump();
    ASSERT_TRUE(automation_webview(app));
    driver().pump();
    EXPECT_TRUE(driver().window("main")->visible);
}

// A show that fails must not yield a label: the session gets the error, and the log gets one line
// that names automation as the trigger.
TEST_F(AutomationWebview, FailedShowIsTheSessionsErrorAndIsLogged) {
    build();
    start();
    ASSERT_TRUE(handle().get_window("main").value()->hide());
    driver().pump();
    // Hiding the window first matters, because the injected failure applies to the next change of
    // "main" to shown.
    backend().fail_next("main", shell::WindowChange::Shown, "no display");
    auto app = handle();
    auto label = automation_webview(app);
    ASSERT_FALSE(label);
    auto lines = log_lines_with("Failed to show main window");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("trigger=\"automation\""));
}

}  // namespace
}  // namespace orvia_lib::testing
