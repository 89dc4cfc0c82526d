// Placement, sizes, the clamp's arithmetic and navigation addresses as pure functions.
#include "plugins/windows/placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvia::windows {
namespace {

TEST(KnownPosition, PlacementsOnOneMonitor) {
    // The vertical centre line is at x = 720, the starting point of each x below.
    const MonitorArea screen{{0, 0}, {1440, 900}};
    // A 600 x 400 window on the left half gets x = 720 - 600 = 120 and y = (900 - 400) / 2 = 250.
    // For the 1600 wide window, 720 - 1600 = -880 is raised to 0 and then lowered to 1440 - 1600 =
    // -160, so the expected values depend on the upper limit being applied last.
    const struct {
        KnownPosition position;
        LogicalSize window;
        LogicalPoint expected;
    } cases[] = {
        // 720 - 1200 is raised to 0.
        {KnownPosition::LeftHalf, {1200, 800}, {0, 50}},
        // 720 would put the window past the right edge: W - w wins.
        {KnownPosition::RightHalf, {1200, 800}, {240, 50}},
        {KnownPosition::Center, {1200, 800}, {120, 50}},
        {KnownPosition::LeftHalf, {600, 400}, {120, 250}},
        {KnownPosition::RightHalf, {600, 400}, {720, 250}},
        // Taller than the screen: y ends at H - h, a negative value.
        {KnownPosition::Center, {800, 1000}, {320, -100}},
        // Wider than the screen: x ends at W - w.
        {KnownPosition::LeftHalf, {1600, 800}, {-160, 50}},
        {KnownPosition::Center, {1440, 900}, {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(known_position(c.position, screen, c.window), c.expected)
            << wire_name(c.position) << " " << c.window.width << "x" << c.window.height;
    }
}

TEST(KnownPosition, TwoMonitorsKeepTheWindowOnItsOwnMonitor) {
    // A second monitor right of a 1440 x 900 one, and one above it at a negative origin.
    const MonitorArea right{{1440, 0}, {1920, 1080}};
    // The vertical origin is negative, so a limit of 0 applied to desktop coordinates instead of
    // monitor-relative ones would push the window off this monitor.
    const MonitorArea above{{0, -1080}, {1920, 1080}};
    // The centre line is 960 from the monitor's left edge, so x is 960 - 800 = 160 plus the
    // origin. In the next check 960 is limited to 1920 - 1200 = 720.
    EXPECT_EQ(known_position(KnownPosition::LeftHalf, right, {800, 600}), (LogicalPoint{1440 + 160, 240}));
    EXPECT_EQ(known_position(KnownPosition::RightHalf, right, {1200, 800}), (LogicalPoint{1440 + 720, 140}));
    EXPECT_EQ(known_position(KnownPosition::Center, above, {1000, 700}), (LogicalPoint{460, -1080 + 190}));
    // x is (1920 - 280) / 2 = 820 and y is 1080 - 70 - 34 = 976, each added to the origin.
    EXPECT_EQ(indicator_position(right), (LogicalPoint{1440 + 820, 976}));
    EXPECT_EQ(indicator_position(above), (LogicalPoint{820, -1080 + 976}));
}

TEST(IndicatorPosition, FixedSpotAboveTheBottomEdge) {
    // x is (1512 - 280) / 2 = 616 and y is 982 - 70 - 34 = 878.
    EXPECT_EQ(indicator_position({{0, 0}, {1512, 982}}), (LogicalPoint{616, 878}));
}

TEST(Sizes, DefaultsAndMinimums) {
    EXPECT_EQ(default_inner_size(OrviaWindow::Main), (LogicalSize{1200, 800}));
    EXPECT_EQ(default_inner_size(OrviaWindow::Indicator), (LogicalSize{280, 34}));
    EXPECT_EQ(minimum_inner_size(OrviaWindow::Main), (LogicalSize{1000, 700}));
    EXPECT_EQ(minimum_inner_size(OrviaWindow::Indicator), (LogicalSize{280, 34}));
}

TEST(ClampTarget, GrowsOnlyTheShortAxes) {
    const LogicalSize main_min = minimum_inner_size(OrviaWindow::Main);
    EXPECT_EQ(clamp_target({990, 650}, main_min), (LogicalSize{1000, 700}));
    EXPECT_EQ(clamp_target({1200, 650}, main_min), (LogicalSize{1200, 700}));
    // The comparison uses the unrounded value: 999.6 still grows to 1000, while an axis already
    // large enough keeps its size.
    EXPECT_EQ(clamp_target({999.6, 800}, main_min), (LogicalSize{1000, 800}));
    EXPECT_EQ(clamp_target({1000, 700}, main_min), std::nullopt);
    EXPECT_EQ(clamp_target({280, 34}, minimum_inner_size(OrviaWindow::Indicator)), std::nullopt);
    EXPECT_EQ(clamp_target({300, 40}, minimum_inner_size(OrviaWindow::Indicator)), std::nullopt);
    // Comparisons with NaN are false, so a plain "smaller than the minimum" test would let this
    // axis through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(clamp_target({nan, 650}, main_min), (LogicalSize{1000, 700}));
}

TEST(ClampTarget, MessageRoundsToWholeNumbers) {
    EXPECT_EQ(clamp_message(OrviaWindow::Main, {990, 650}, {1000, 700}),
              "Clamped Main inner size from (990px, 650px) to (1000px, 700px) logical px");
    // Both sides print as 1000px because 999.6 is rounded for the text only; the line can
    // therefore show equal sizes for a real change.
    EXPECT_EQ(clamp_message(OrviaWindow::Main, {999.6, 800}, {1000, 800}),
              "Clamped Main inner size from (1000px, 800px) to (1000px, 800px) logical px");
}

TEST(NavigatedUrl, PathAndQueryReplacedFragmentKept) {
    // The address has both a query and a fragment, so each row shows that "x=1" goes and "#f"
    // stays.
    const std::string current = "orvia://localhost/main?x=1#f";
    // Only the first "?" splits, so a later one stays in the query as it is. A "#" in the text
    // becomes %23 and cannot start a fragment, a missing leading slash is added, and the two UTF-8
    // bytes of the accented letter are encoded one by one.
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/main", "orvia://localhost/main#f"},
        {"/main?a=1?b", "orvia://localhost/main?a=1?b#f"},
        {"/main?", "orvia://localhost/main?#f"},
        {"/settings?tab=1", "orvia://localhost/settings?tab=1#f"},
        {"/s?t=a b#x", "orvia://localhost/s?t=a%20b%23x#f"},
        {"/a b#c", "orvia://localhost/a%20b%23c#f"},
        // The path cannot name another host.
        {"//evil.example/x", "orvia://localhost//evil.example/x#f"},
        {"settings", "orvia://localhost/settings#f"},
        {"/caf\xc3\xa9", "orvia://localhost/caf%C3%A9#f"},
    };
    for (const auto& c : cases) {
        auto url = navigated_url(current, c.path);
        ASSERT_TRUE(url.ok()) << c.path;
        EXPECT_EQ(*url, c.expected) << c.path;
    }
    // The port is kept, and the single quotes in the query of this http address become %27.
    EXPECT_EQ(*navigated_url("http://127.0.0.1:1430/main", "/indicator?q='x'"),
              "http://127.0.0.1:1430/indicator?q=%27x%27");
    // There is no "//host" part here to attach a path to, so the call fails.
    EXPECT_FALSE(navigated_url("about:blank", "/main").ok());
}

}  // namespace
}  // namespace orvia::windows
