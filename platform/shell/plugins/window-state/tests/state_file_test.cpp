/*
 * Exercises window-state persistence from the JSON text up to whole files, and the plain functions
 * that move values between a saved WindowState and a live window. update_state copies a snapshot
 * into the saved state and plan_restore turns saved state back into what to apply, both limited by
 * a mask of flags. Loading reports damage by leaving entries out and passing a line to the warning
 * sink, so the load tests check the map and the collected lines together. Tests that touch the
 * disk each work in their own TempFolder.
 */
#include "platform/shell/plugins/window-state/state_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/shell/plugins/support/tests/temp_folder.hpp"

namespace orvia::shell::window_state {
namespace {

using stock::testing::slurp;
using stock::testing::spill;
using stock::testing::TempFolder;

// The sink captures this, so a Warnings must stay where it is and outlive the sinks it hands out.
struct Warnings {
    std::vector<std::string> lines;
    WarningSink sink() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

TEST(WindowStateFile, RoundTripsThroughTheFile) {
    TempFolder temp;
    // Nothing here creates the config folder, so the save succeeds only if it makes the missing
    // parent itself.
    const auto file = temp.path() / "config" / DEFAULT_FILE_NAME;
    // The negative and fractional coordinates would make the equality below fail if loading
    // clamped or truncated numbers.
    StateMap states{{"main", {1200, 800, 120, 37, false, true, true, false}},
                    {"indicator", {280, 34, -10, 5.5, false, false, false, false}}};
    ASSERT_TRUE(save_state_file(file, states).ok());
    // The 35 characters end exactly at 280, which pins the indentation, width as the first key,
    // and indicator ahead of main although it is listed second.
    EXPECT_EQ(slurp(file).substr(0, 35), "{\n  \"indicator\": {\n    \"width\": 280");
    Warnings warnings;
    EXPECT_EQ(load_state_file(file, warnings.sink()), states);
    EXPECT_TRUE(warnings.lines.empty());
}

TEST(WindowStateFile, MissingFileIsEmptyWithoutWarning) {
    TempFolder temp;
    Warnings warnings;
    EXPECT_TRUE(load_state_file(temp / "absent.json", warnings.sink()).empty());
    EXPECT_TRUE(warnings.lines.empty());
}

TEST(WindowStateFile, DamageIsIgnoredWithAWarning) {
    struct Case {
        std::string text;
        // Labels expected to survive, in the map's iteration order.
        std::vector<std::string> kept;
        std::string warning;
    };
    // A broken top level loses the whole file, while a bad entry costs just that window: indicator
    // survives beside a main whose width is text. The entry {} is kept, so absent fields do not
    // count as damage.
    const Case cases[] = {
        {"{\"main\": {\"width\": 10", {}, "the window-state file is damaged (not a JSON object); ignoring it"},
        {"[]", {}, "the window-state file is damaged (not a JSON object); ignoring it"},
        {R"({"main": {"width": "wide"}, "indicator": {"width": 280, "height": 34}})",
         {"indicator"},
         "ignoring the saved state of window \"main\": \"width\" is not a finite number"},
        {R"({"main": 5, "other": {}})", {"other"}, "ignoring the saved state of window \"main\": not an object"},
        {R"({"main": {"visible": 1}})", {}, "ignoring the saved state of window \"main\": \"visible\" is not a boolean"},
    };
    for (const Case& c : cases) {
        Warnings warnings;
        StateMap states = parse_states(c.text, warnings.sink());
        std::vector<std::string> kept;
        for (const auto& [label, state] : states) kept.push_back(label);
        EXPECT_EQ(kept, c.kept) << c.text;
        // Asserted, because the next line reads element 0.
        ASSERT_EQ(warnings.lines.size(), 1u) << c.text;
        EXPECT_EQ(warnings.lines[0], c.warning);
    }
}

// The log line read on its own still says which file is damaged.
TEST(WindowStateFile, DamagedFileIsNamedInItsWarning) {
    TempFolder temp;
    const auto file = temp.path() / DEFAULT_FILE_NAME;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load reads it.
    std::ofstream(file) << "[]";
    Warnings warnings;
    EXPECT_TRUE(load_state_file(file, warnings.sink()).empty());
    ASSERT_EQ(warnings.lines.size(), 1u);
    // The path is put in front by load_state_file; parse_states, which sees just text, gives the
    // same message without it.
    EXPECT_EQ(warnings.lines[0], file.string() + ": the window-state file is damaged (not a JSON object); ignoring it");
}

TEST(WindowStateFile, UnreadableFileIsAWarningNotAFailure) {
    TempFolder temp;
    Warnings warnings;
    EXPECT_TRUE(load_state_file(temp.path(), warnings.sink()).empty());  // a folder, not a file
    EXPECT_EQ(warnings.lines.size(), 1u);
}

TEST(WindowStateFile, SaveKeepsTheNormalFrameOfAMaximizedWindow) {
    WindowState saved{1000, 700, 50, 60, false, true, true, false};
    // The live window is maximized at 1920x1080. Even with ALL, the saved frame stays 1000x700 at
    // 50,60, since overwriting it would lose the size to return to.
    WindowSnapshot now{1920, 1080, 0, 0, true, false, true, true, false};
    update_state(saved, now, ALL);
    EXPECT_EQ(saved, (WindowState{1000, 700, 50, 60, true, true, true, false}));

    // No longer maximized, so the frame is taken; the saved maximized flag stays true until the
    // mask includes MAXIMIZED.
    WindowSnapshot normal{900, 650, 10, 20, false, false, false, false, false};
    update_state(saved, normal, SIZE | POSITION);
    EXPECT_EQ(saved, (WindowState{900, 650, 10, 20, true, true, true, false}));  // other flags untouched
    update_state(saved, normal, VISIBLE | DECORATIONS | MAXIMIZED);
    EXPECT_EQ(saved, (WindowState{900, 650, 10, 20, false, false, false, false}));
}

TEST(WindowStateFile, RestoreAppliesOnlyTheGivenFlags) {
    const WindowState saved{800, 600, 100, 200, true, false, false, true};
    RestorePlan size_and_position = plan_restore(saved, SIZE | POSITION);
    EXPECT_EQ(size_and_position.size, (std::pair<double, double>{800, 600}));
    EXPECT_EQ(size_and_position.position, (std::pair<double, double>{100, 200}));
    // saved has maximized and fullscreen set, so ignoring the mask would show here.
    EXPECT_FALSE(size_and_position.maximized || size_and_position.visible || size_and_position.decorated ||
                 size_and_position.fullscreen);

    RestorePlan everything = plan_restore(saved, ALL);
    EXPECT_EQ(everything.maximized, true);
    EXPECT_EQ(everything.visible, false);
    EXPECT_EQ(everything.decorated, false);
    EXPECT_EQ(everything.fullscreen, true);

    RestorePlan nothing = plan_restore(saved, 0);
    EXPECT_FALSE(nothing.size || nothing.position);
    EXPECT_FALSE(plan_restore(WindowState{0, 0, 0, 0}, SIZE).size);  // no size was ever saved
}

TEST(WindowStateFile, PositionOffEveryMonitorIsNotRestored) {
    // Side by side, the monitors span x from 0 to 3200. An 800x600 window at -700,-500 reaches
    // 100,100 and still overlaps the first; at x 5000 it starts past the right edge, and at x -900
    // it ends at -100, so both of those positions are dropped.
    const std::vector<Rect> monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    EXPECT_TRUE(plan_restore(WindowState{800, 600, 2000, 100}, POSITION, monitors).position);
    EXPECT_TRUE(plan_restore(WindowState{800, 600, -700, -500}, POSITION, monitors).position);  // overlaps
    EXPECT_FALSE(plan_restore(WindowState{800, 600, 5000, 100}, POSITION, monitors).position);
    EXPECT_FALSE(plan_restore(WindowState{800, 600, -900, 0}, POSITION, monitors).position);
}

}  // namespace
}  // namespace orvia::shell::window_state
