// The title-bar button layout against a model title bar, and the refresh task's requests.
#include "plugins/windows/titlebar.hpp"

#include "plugins/windows/tests/fake_titlebar.hpp"
#include "plugins/windows/tests/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvia::windows::titlebar {
namespace {

using testing::FakeTitlebar;
using testing::FakeTitlebarWindow;
using ::testing::ElementsAre;

// One model window with its views and an observer slot of its own. Views are declared before the
// window because members are initialised in that order and the window is built from them.
struct Fixture {
    explicit Fixture(FakeTitlebar::Options options = {})
        : views(std::make_shared<FakeTitlebar>(options)), window(std::make_shared<FakeTitlebarWindow>(views)) {}
    // The slot's destructor leaves its observer registered, and the registered block shares
    // ownership of the window, so the fixture tells the views explicitly that the process is over.
    ~Fixture() { views->process_ends(); }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;
    std::shared_ptr<FakeTitlebar> views;
    std::shared_ptr<FakeTitlebarWindow> window;
    ObserverSlot slot;
};

// The model's close button is 16 high, so the container becomes 16 + 32 = 48 high and starts at
// 828 - 48 = 780, its top at the window's top. The native spacing of 20 puts the buttons at 28, 48
// and 68.
TEST(ApplyLayout, ContainerTallerAndButtonsAtTheInset) {
    Fixture f;
    ASSERT_TRUE(apply_traffic_light_layout(*f.window).ok());
    EXPECT_EQ(f.views->frame(FakeTitlebar::CONTAINER), (Rect{0, 828 - 48, 1200, 48}));
    EXPECT_EQ(f.views->frame(FakeTitlebar::CLOSE), (Rect{28, 6, 14, 16}));
    EXPECT_EQ(f.views->frame(FakeTitlebar::MINIATURIZE), (Rect{48, 6, 14, 16}));
    EXPECT_EQ(f.views->frame(FakeTitlebar::ZOOM), (Rect{68, 6, 14, 16}));

    // A missing zoom button is no error: the other two are still placed, and the model's zoom
    // frame keeps its native x of 47.
    Fixture no_zoom(FakeTitlebar::Options{.zoom = false});
    ASSERT_TRUE(apply_traffic_light_layout(*no_zoom.window).ok());
    EXPECT_EQ(no_zoom.views->frame(FakeTitlebar::CLOSE).x, 28);
    EXPECT_EQ(no_zoom.views->frame(FakeTitlebar::MINIATURIZE).x, 48);
    EXPECT_EQ(no_zoom.views->frame(FakeTitlebar::ZOOM).x, 47);  // untouched
}

// Each case fails in the apply step, before an observer is added, so the views must count none and
// the slot must stay empty. The last case fails in the window accessor, whose own text becomes the
// reason.
TEST(InitLayout, FailuresEndInOneWarningAndNoObserver) {
    const struct {
        FakeTitlebar::Options options;
        std::optional<std::string> accessor_error;
        std::string reason;
    } cases[] = {
        {{.miniaturize = false}, {}, MINIATURIZE_BUTTON_UNAVAILABLE},
        {{.group = false}, {}, BUTTON_GROUP_UNAVAILABLE},
        {{.container = false}, {}, TITLEBAR_UNAVAILABLE},
        {{}, std::string("the window is gone"), "the window is gone"},
    };
    for (const auto& c : cases) {
        // Created inside the loop so that each case sees its own lines and ElementsAre can demand
        // exactly one.
        windows::testing::LogCapture log;
        Fixture f(c.options);
        f.window->accessor_error = c.accessor_error;
        init_traffic_light_layout(f.window, f.slot);
        EXPECT_THAT(log.lines(), ElementsAre("WARN windows::ext: Failed to initialize main window traffic light layout: " +
                                             c.reason));
        EXPECT_EQ(f.views->observer_count(), 0u) << c.reason;
        EXPECT_TRUE(f.slot.empty());
    }
}

// The accessor succeeds here but yields null, which initialisation turns into an error code of its
// own. The centre query treats the same null as no answer: a successful result holding an empty
// optional.
TEST(InitLayout, NullNativeWindowIsItsOwnCode) {
    auto window = std::make_shared<FakeTitlebarWindow>(nullptr);
    ObserverSlot slot;
    windows::testing::LogCapture log;
    init_traffic_light_layout(window, slot);
    EXPECT_THAT(log.lines(), ElementsAre(std::string("WARN windows::ext: Failed to initialize main window traffic light "
                                                     "layout: ") + NS_WINDOW_UNAVAILABLE));
    EXPECT_EQ(read_traffic_light_center_y(*window)->has_value(), false);
}

// After a resize the close button is back at its native x of 7 inside the group. The restore
// leaves it there and moves the group to 28 - 7 = 21, so that in container coordinates the button
// is at 28 again.
TEST(ResizeObserver, EveryResizePutsTheRecordedLayoutBack) {
    Fixture f;
    init_traffic_light_layout(f.window, f.slot);
    ASSERT_EQ(f.views->observer_count(), 1u);
    const Rect recorded_close = f.views->close_in_container();
    EXPECT_EQ(recorded_close, (Rect{28, 6, 14, 16}));

    // One width above the initial 1200 and one below it. The container must keep the new width
    // while its height and top edge are put back.
    for (double width : {1300.0, 1100.0}) {
        f.views->relayout(width);
        EXPECT_EQ(f.views->frame(FakeTitlebar::CONTAINER), (Rect{0, 828 - 48, width, 48}));
        EXPECT_EQ(f.views->close_in_container(), recorded_close);
        // The group moved; the buttons kept their places inside it.
        EXPECT_EQ(f.views->frame(FakeTitlebar::CLOSE).x, 7);
        EXPECT_EQ(f.views->frame(FakeTitlebar::GROUP).x, 21);
    }
}

// The restore sets the container's frame, which in this test notifies the observer again from
// within. Without the guard flag that nested call would begin a second restore and set the frame
// again.
TEST(ResizeObserver, ResizeDuringARestoreDoesNotStartAnother) {
    Fixture f;
    init_traffic_light_layout(f.window, f.slot);
    f.views->notify_while_setting_container = true;
    // Initialisation has already set the container's frame, so the count starts over and covers
    // the restore alone.
    f.views->container_frame_sets = 0;
    f.views->relayout(1300);
    EXPECT_EQ(f.views->container_frame_sets, 1);
    EXPECT_EQ(f.views->close_in_container(), (Rect{28, 6, 14, 16}));
}

TEST(ResizeObserver, ASecondInitLeavesOnlyTheNewObserver) {
    Fixture f;
    init_traffic_light_layout(f.window, f.slot);
    init_traffic_light_layout(f.window, f.slot);
    EXPECT_EQ(f.views->observer_count(), 1u);
    // The order matters: the second observer is added before the first is removed, so the window
    // is not left without one in between.
    EXPECT_THAT(f.views->calls, ElementsAre("add 1", "add 2", "remove 1"));

    // The main window created anew: its own views, the old observer removed from the old ones.
    Fixture again;
    // The slot of the first fixture is reused on purpose. It must remove the old token from the
    // old views, not from the new ones, so it has to keep the two together.
    init_traffic_light_layout(again.window, f.slot);
    EXPECT_EQ(f.views->observer_count(), 0u);
    EXPECT_EQ(again.views->observer_count(), 1u);
}

TEST(ResizeObserver, FailedRestoreIsOneWarning) {
    Fixture f;
    init_traffic_light_layout(f.window, f.slot);
    // Capturing starts after a successful initialisation, and the accessor is made to fail just
    // before the resize, so the one line can come from the restore alone.
    windows::testing::LogCapture log;
    f.window->accessor_error = "event loop closed";
    f.views->relayout(1300);
    EXPECT_THAT(log.lines(),
                ElementsAre("WARN windows::ext: Failed to restore main window traffic light layout: event loop closed"));
}

// With y growing upwards, the centre lies at 6 + 8 = 14 above the container's bottom, which is 48
// - 14 = 34 below its top. Moving the button up to y 16 gives 48 - 24 = 24.
TEST(CenterY, DistanceFromTheTopToTheCloseButtonsCentre) {
    Fixture f;
    ASSERT_TRUE(apply_traffic_light_layout(*f.window).ok());
    // 48-point container, close button at y 6 with height 16.
    EXPECT_EQ(*read_traffic_light_center_y(*f.window), std::optional<double>(48 - (6 + 8)));
    f.views->set_frame_origin(FakeTitlebar::CLOSE, {28, 16});
    EXPECT_EQ(*read_traffic_light_center_y(*f.window), std::optional<double>(24));

    Fixture no_group(FakeTitlebar::Options{.group = false});
    EXPECT_EQ(*read_traffic_light_center_y(*no_group.window), std::nullopt);
    Fixture no_container(FakeTitlebar::Options{.container = false});
    EXPECT_EQ(*read_traffic_light_center_y(*no_container.window), std::nullopt);

    // Lack of support gives an empty answer, while a failing accessor on a supported window gives
    // an error. Support is switched back on first, since the query checks it before it asks for
    // the window.
    f.window->supported = false;
    EXPECT_EQ(*read_traffic_light_center_y(*f.window), std::nullopt);
    f.window->supported = true;
    f.window->accessor_error = "event loop closed";
    EXPECT_EQ(read_traffic_light_center_y(*f.window).error().message, "event loop closed");
}

// Records the refresh task's requests and sleeps in one list.
class RecordingTarget : public RefreshTarget {
public:
    // The call is recorded before the failure is decided, here as in the other methods, so a
    // failed request still shows in the list.
    Result<bool> is_minimized() override {
        calls.push_back("is_minimized");
        if (minimized_fails) return fail("no answer");
        return minimized;
    }
    Result<bool> is_fullscreen() override {
        calls.push_back("is_fullscreen");
        return fullscreen;
    }
    Result<PhysicalSize> inner_size() override {
        calls.push_back("inner_size");
        if (size_fails) return fail("window not found");
        return size;
    }
    Result<void> set_inner_size(PhysicalSize to) override {
        calls.push_back("set " + std::to_string(to.width) + "x" + std::to_string(to.height));
        // Counts from 1, so 1 is the reapply, 2 the nudge and 3 the restore. The default
        // failing_set of 0 is never reached, and no resize fails.
        if (++sets == failing_set) return fail("boom");
        return {};
    }
    Result<void> schedule_layout() override {
        calls.push_back("schedule");
        if (schedule_fails) return fail("event loop closed");
        return {};
    }

    std::vector<std::string> calls;
    bool minimized = false, minimized_fails = false, fullscreen = false, size_fails = false, schedule_fails = false;
    PhysicalSize size{2400, 1600};
    int sets = 0;
    int failing_set = 0;
};

struct RefreshRun {
    std::vector<std::string> calls;
    std::vector<std::string> log;
};

// The sleeper records the duration instead of waiting, so the tests take no real time and pauses
// appear in order among the requests. The log capture lives until its lines have been copied into
// the result.
RefreshRun run_refresh(RecordingTarget& target) {
    windows::testing::LogCapture log;
    refresh_main_window_layout(target, [&](std::chrono::milliseconds ms) {
        target.calls.push_back("sleep " + std::to_string(ms.count()));
    });
    return {target.calls, log.lines()};
}

TEST(Refresh, ReapplyNudgeRestoreThenHandOver) {
    RecordingTarget target;
    // The question fails, yet the run must go on through the full sequence without a warning.
    target.minimized_fails = true;  // counts as not minimised
    const auto run = run_refresh(target);
    EXPECT_THAT(run.calls, ElementsAre("sleep 120", "is_minimized", "is_fullscreen", "inner_size", "set 2400x1600",
                                       "sleep 16", "set 2399x1600", "sleep 16", "set 2400x1600", "sleep 16", "schedule"));
    EXPECT_TRUE(run.log.empty());
}

TEST(Refresh, StopsAndWarnings) {
    const std::string prefix = "WARN windows::ext: ";
    {
        RecordingTarget target;
        target.minimized = true;
        EXPECT_THAT(run_refresh(target).calls, ElementsAre("sleep 120", "is_minimized"));
    }
    {
        RecordingTarget target;
        target.fullscreen = true;
        EXPECT_THAT(run_refresh(target).calls, ElementsAre("sleep 120", "is_minimized", "is_fullscreen"));
    }
    {
        RecordingTarget target;
        // At a width of 1 the nudge would ask for 0, so the run ends after reading the size, with
        // no resize and no warning.
        target.size = {1, 600};
        const auto run = run_refresh(target);
        EXPECT_EQ(run.calls.back(), "inner_size");
        EXPECT_TRUE(run.log.empty());
    }
    {
        RecordingTarget target;
        target.size_fails = true;
        EXPECT_THAT(run_refresh(target).log,
                    ElementsAre(prefix + "Failed to read main window size for macOS layout refresh: window not found"));
    }
    {
        RecordingTarget target;
        target.failing_set = 1;
        const auto run = run_refresh(target);
        EXPECT_EQ(run.calls.back(), "set 2400x1600");
        EXPECT_THAT(run.log, ElementsAre(prefix + "Failed to reapply main window size for macOS layout refresh: boom"));
    }
    {
        RecordingTarget target;
        // A failed nudge ends the run at once: the last request is the narrower size, with no
        // restore and no layout pass after it.
        target.failing_set = 2;
        const auto run = run_refresh(target);
        EXPECT_EQ(run.calls.back(), "set 2399x1600");
        EXPECT_THAT(run.log, ElementsAre(prefix + "Failed to nudge main window size for macOS layout refresh: boom"));
    }
    {
        RecordingTarget target;
        // Unlike the first two resizes, a failed restore is only warned about, and the layout pass
        // is still handed over.
        target.failing_set = 3;
        const auto run = run_refresh(target);
        EXPECT_EQ(run.calls.back(), "schedule");
        EXPECT_THAT(run.log, ElementsAre(prefix + "Failed to restore main window size for macOS layout refresh: boom"));
    }
    {
        RecordingTarget target;
        target.schedule_fails = true;
        EXPECT_THAT(run_refresh(target).log,
                    ElementsAre(prefix + "Failed to schedule main window traffic light layout: event loop closed"));
    }
}

}  // namespace
}  // namespace orvia::windows::titlebar
