#include "platform/shell/plugins/window-state/manager.hpp"

#include <gtest/gtest.h>

#include "platform/shell/plugins/support/tests/temp_folder.hpp"

namespace orvia::shell::window_state {
namespace {

using stock::testing::slurp;
using stock::testing::spill;
using stock::testing::TempFolder;

// The windows as a plain table; the shell's windows stand behind the same interface.
class TableOfWindows : public WindowAccess {
public:
    std::map<std::string, WindowSnapshot> open;
    std::vector<Rect> screens{{0, 0, 1920, 1080}};
    std::vector<std::pair<std::string, RestorePlan>> applied;

    std::vector<std::string> open_windows() const override {
        std::vector<std::string> labels;
        for (const auto& [label, state] : open) labels.push_back(label);
        return labels;
    }
    std::optional<WindowSnapshot> snapshot(const std::string& label) const override {
        auto found = open.find(label);
        if (found == open.end()) return std::nullopt;
        return found->second;
    }
    Result<void> apply(const std::string& label, const RestorePlan& plan) override {
        if (!open.count(label)) return fail("window not found: " + label);
        applied.emplace_back(label, plan);
        return {};
    }
    std::vector<Rect> monitors() const override { return screens; }
};

TEST(WindowStateManager, SaveAllThenRestoreOneInTheNextRun) {
    TempFolder temp;
    const auto file = temp.path() / "config" / std::string(DEFAULT_FILE_NAME);
    TableOfWindows windows;
    windows.open["main"] = {1200, 800, 100, 50, false, false, true, true, false};
    windows.open["indicator"] = {280, 34, 800, 0, false, false, false, false, false};
    {
        WindowStateManager first_run(file, [](const std::string&) {});
        EXPECT_EQ(first_run.filename(), ".window-state.json");
        ASSERT_TRUE(first_run.save_window_state(windows, ALL).ok());
    }
    EXPECT_NE(slurp(file).find("\"indicator\""), std::string::npos);

    WindowStateManager next_run(file, [](const std::string&) {});
    windows.open["main"] = {640, 480, 0, 0, false, false, true, true, false};
    ASSERT_TRUE(next_run.restore_state(windows, "main", SIZE | POSITION).ok());
    ASSERT_EQ(windows.applied.size(), 1u);
    EXPECT_EQ(windows.applied[0].second.size, (std::pair<double, double>{1200, 800}));
    EXPECT_EQ(windows.applied[0].second.position, (std::pair<double, double>{100, 50}));
    EXPECT_FALSE(windows.applied[0].second.visible);

    EXPECT_TRUE(next_run.restore_state(windows, "never-saved", ALL).ok());
    EXPECT_EQ(windows.applied.size(), 1u);
}

TEST(WindowStateManager, ClosedWindowKeepsItsEntryThroughLaterSaves) {
    TempFolder temp;
    const auto file = temp / "ws.json";
    TableOfWindows windows;
    windows.open["module-1"] = {500, 400, 10, 10, false, false, true, true, false};
    WindowStateManager manager(file, [](const std::string&) {});
    manager.remember(windows, "module-1", ALL);
    windows.open.erase("module-1");
    windows.open["main"] = {1000, 700, 0, 0, false, false, true, true, false};
    ASSERT_TRUE(manager.save_window_state(windows, ALL).ok());
    auto states = load_state_file(file, [](const std::string&) {});
    EXPECT_EQ(states.size(), 2u);
    EXPECT_EQ(states["module-1"].width, 500);
}

TEST(WindowStateManager, DamagedFileIsReplacedOnTheNextSaveAfterOneWarning) {
    TempFolder temp;
    const auto file = temp / "ws.json";
    spill(file, "{ definitely not json");
    std::vector<std::string> warnings;
    WindowStateManager manager(file, [&](const std::string& line) { warnings.push_back(line); });
    TableOfWindows windows;
    windows.open["main"] = {1000, 700, 0, 0, false, false, true, true, false};
    EXPECT_TRUE(manager.restore_state(windows, "main", ALL).ok());
    EXPECT_TRUE(windows.applied.empty());
    ASSERT_TRUE(manager.save_window_state(windows, ALL).ok());
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_EQ(load_state_file(file, [](const std::string&) {}).count("main"), 1u);
}

TEST(WindowStateManager, RestoreOfAWindowThatIsNotOpenIsTheShellsError) {
    TempFolder temp;
    const auto file = temp / "ws.json";
    ASSERT_TRUE(save_state_file(file, {{"main", WindowState{800, 600, 0, 0}}}).ok());
    WindowStateManager manager(file, [](const std::string&) {});
    TableOfWindows windows;
    auto restored = manager.restore_state(windows, "main", SIZE);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message, "window not found: main");
}

TEST(WindowStateManager, UnwritableFileIsAnErrorNotACrash) {
    TempFolder temp;
    spill(temp / "config", "a file where the folder should be");
    WindowStateManager manager(temp.path() / "config" / ".window-state.json", [](const std::string&) {});
    TableOfWindows windows;
    EXPECT_FALSE(manager.save_window_state(windows, ALL).ok());
}

}  // namespace
}  // namespace orvia::shell::window_state
