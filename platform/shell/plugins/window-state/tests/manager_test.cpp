/*
 * Runs the manager against windows held in memory and real files in a temporary folder. The tests
 * change the window table by hand, call the manager, then look at the plans it applied or at the
 * file it wrote. They cover the round trip between two runs, entries of closed windows, damaged
 * and unwritable files, and errors from the windows. The last one uses a table that calls back
 * into the manager from a second thread, to show that no question is asked under its lock.
 */
#include "platform/shell/plugins/window-state/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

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
    // Set here, not by a member initializer: g++ 12 warns falsely on that one in a derived class.
    TableOfWindows() { screens.push_back({0, 0, 1920, 1080}); }

    std::vector<Rect> screens;
    // Plans are recorded here and not carried out: `open` stays as the test set it.
    std::vector<std::pair<std::string, RestorePlan>> applied;

    Result<std::vector<std::string>> open_windows() const override {
        std::vector<std::string> labels;
        for (const auto& [label, state] : open) labels.push_back(label);
        return labels;
    }
    std::optional<WindowSnapshot> snapshot(const std::string& label) const override {
        auto found = open.find(label);
        if (found == open.end()) return std::nullopt;
        return found->second;
    }
    // Fails for an unknown label with the same message as the plugin's own window adapter.
    Result<void> apply(const std::string& label, const RestorePlan& plan) override {
        if (!open.count(label)) return fail("window not found: " + label);
        applied.emplace_back(label, plan);
        return {};
    }
    std::vector<Rect> monitors() const override { return screens; }
};

TEST(WindowStateManager, SaveAllThenRestoreOneInTheNextRun) {
    TempFolder temp;
    // The "config" folder is not created here, so the save has to create it.
    const auto file = temp.path() / "config" / std::string(DEFAULT_FILE_NAME);
    TableOfWindows windows;
    // The flags after the frame are maximized, minimized, visible, decorated and fullscreen.
    windows.open["main"] = {1200, 800, 100, 50, false, false, true, true, false};
    windows.open["indicator"] = {280, 34, 800, 0, false, false, false, false, false};
    {
        // The scope ends the first manager, so the next one can know the states only from the
        // file.
        WindowStateManager first_run(file, [](const std::string&) {});
        EXPECT_EQ(first_run.filename(), ".window-state.json");
        ASSERT_TRUE(first_run.save_window_state(windows, ALL).ok());
    }
    EXPECT_NE(slurp(file).find("\"indicator\""), std::string::npos);

    WindowStateManager next_run(file, [](const std::string&) {});
    // A different frame from the saved one, so the 1200x800 at 100,50 expected below can come only
    // from the file.
    windows.open["main"] = {640, 480, 0, 0, false, false, true, true, false};
    ASSERT_TRUE(next_run.restore_state(windows, "main", SIZE | POSITION).ok());
    ASSERT_EQ(windows.applied.size(), 1u);
    EXPECT_EQ(windows.applied[0].second.size, (std::pair<double, double>{1200, 800}));
    EXPECT_EQ(windows.applied[0].second.position, (std::pair<double, double>{100, 50}));
    // Tests that the member is absent, not that it is false: VISIBLE was not among the flags.
    EXPECT_FALSE(windows.applied[0].second.visible);

    // A label without an entry succeeds and applies nothing, so the count stays at 1.
    EXPECT_TRUE(next_run.restore_state(windows, "never-saved", ALL).ok());
    EXPECT_EQ(windows.applied.size(), 1u);
}

TEST(WindowStateManager, ClosedWindowKeepsItsEntryThroughLaterSaves) {
    TempFolder temp;
    const auto file = temp / "ws.json";
    TableOfWindows windows;
    windows.open["module-1"] = {500, 400, 10, 10, false, false, true, true, false};
    WindowStateManager manager(file, [](const std::string&) {});
    // Reaches memory only; the file does not exist until the save below, which must write this
    // entry along with that of "main".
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
    // The window is open, but the damaged file yielded no entries, so there is nothing to apply.
    EXPECT_TRUE(manager.restore_state(windows, "main", ALL).ok());
    EXPECT_TRUE(windows.applied.empty());
    ASSERT_TRUE(manager.save_window_state(windows, ALL).ok());
    // The file is read once, at the restore; the save works on the kept map and does not warn
    // again.
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_EQ(load_state_file(file, [](const std::string&) {}).count("main"), 1u);
}

TEST(WindowStateManager, RestoreOfAWindowThatIsNotOpenIsTheShellsError) {
    TempFolder temp;
    const auto file = temp / "ws.json";
    // The entry has to exist: without one the manager would return success before it ever asked
    // for the window.
    ASSERT_TRUE(save_state_file(file, {{"main", WindowState{800, 600, 0, 0}}}).ok());
    WindowStateManager manager(file, [](const std::string&) {});
    TableOfWindows windows;
    auto restored = manager.restore_state(windows, "main", SIZE);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message, "window not found: main");
}

TEST(WindowStateManager, UnwritableFileIsAnErrorNotACrash) {
    TempFolder temp;
    // A plain file named "config" keeps the folder of that name from being created. No window is
    // open, yet the save still tries to write.
    spill(temp / "config", "a file where the folder should be");
    WindowStateManager manager(temp.path() / "config" / ".window-state.json", [](const std::string&) {});
    TableOfWindows windows;
    EXPECT_FALSE(manager.save_window_state(windows, ALL).ok());
}

// Windows whose every answer first checks that the manager's lock is free: another thread takes
// it (as the main thread does when a window closes or the application exits) while the question
// is being answered. In the shell the answer may need that main thread, so a question asked with
// the lock held can deadlock.
class LockProbingWindows : public TableOfWindows {
public:
    explicit LockProbingWindows(WindowStateManager& watched) : manager(&watched) {
        // The probing thread needs a window to remember: without a snapshot, remember returns
        // before it takes the lock and the probe would show nothing.
        m_probe.open["probe"] = {300, 200, 0, 0, false, false, true, true, false};
    }

    WindowStateManager* manager;
    // Mutable because the questions of WindowAccess are const.
    mutable int questions = 0;
    mutable int lock_was_held = 0;

    Result<std::vector<std::string>> open_windows() const override {
        probe();
        return TableOfWindows::open_windows();
    }
    std::optional<WindowSnapshot> snapshot(const std::string& label) const override {
        probe();
        return TableOfWindows::snapshot(label);
    }
    std::vector<Rect> monitors() const override {
        probe();
        return TableOfWindows::monitors();
    }

private:
    void probe() const {
        ++questions;
        // remember must take the manager's lock, so it can finish only if the thread asking the
        // question does not hold it.
        auto taker = std::async(std::launch::async, [this] { manager->remember(m_probe, "probe", ALL); });
        // The time limit turns a held lock into a counted failure where waiting without one would
        // hang the test.
        if (taker.wait_for(std::chrono::seconds(2)) != std::future_status::ready) ++lock_was_held;
        // Kept, not destroyed here: a taker still waiting finishes once the manager lets go.
        m_takers.push_back(std::move(taker));
    }
    // A plain table, so the taker's own question does not start another probe.
    TableOfWindows m_probe;
    // The destructor of a future from std::async waits for its thread. Declared after m_probe,
    // these are destroyed first, while the table their threads read still exists.
    mutable std::vector<std::future<void>> m_takers;
};

TEST(WindowStateManager, AsksTheWindowsNothingWhileHoldingItsLock) {
    struct Case {
        const char* name;
        std::function<void(WindowStateManager&, LockProbingWindows&)> run;
    };
    const Case cases[] = {
        {"save", [](WindowStateManager& m, LockProbingWindows& w) { EXPECT_TRUE(m.save_window_state(w, ALL).ok()); }},
        {"remember", [](WindowStateManager& m, LockProbingWindows& w) { m.remember(w, "main", ALL); }},
        {"restore",
         [](WindowStateManager& m, LockProbingWindows& w) { EXPECT_TRUE(m.restore_state(w, "main", ALL).ok()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const auto file = temp / "ws.json";
        // Gives "main" an entry so that the restore gets as far as asking for the monitors.
        ASSERT_TRUE(save_state_file(file, {{"main", WindowState{800, 600, 0, 0}}}).ok());
        WindowStateManager manager(file, [](const std::string&) {});
        // Must come after the manager: it is then destroyed first and waits for any taker still
        // using the manager.
        LockProbingWindows windows(manager);
        windows.open["main"] = {1000, 700, 0, 0, false, false, true, true, false};
        c.run(manager, windows);
        // Guards against passing without a probe. Expected are two questions for save (the labels,
        // then one snapshot) and one each for remember and restore.
        EXPECT_GT(windows.questions, 0);
        EXPECT_EQ(windows.lock_was_held, 0) << "a question was asked with the lock held";
    }
}

}  // namespace
}  // namespace orvia::shell::window_state
