#pragma once
// The geometry of the catalogue windows, as pure functions of what the shell reports: default
// and minimum sizes, placement at a known position, the indicator's spot, the minimum-size
// clamp, and the address a navigation leads to. All sizes and positions are logical pixels.

#include "plugins/windows/catalogue.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvia::windows {

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct LogicalPoint {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPoint&) const = default;
};

// A monitor's full area (not its work area) on the desktop: its origin and its size.
struct MonitorArea {
    LogicalPoint origin;
    LogicalSize size;
};

// 1200 x 800 for the main window, 280 x 34 for the indicator.
LogicalSize default_inner_size(OrviaWindow window);
// 1000 x 700 for the main window, 280 x 34 for the indicator.
LogicalSize minimum_inner_size(OrviaWindow window);

// Where a window of outer size `window` goes on `monitor`: "left-half" puts its right edge on
// the monitor's vertical centre line, "right-half" its left edge, "center" its centre; it is
// centred vertically and then kept inside the monitor (left and top edges win when the window
// is larger). Measured from the monitor's own origin, so that a window stays on its monitor.
LogicalPoint known_position(KnownPosition position, const MonitorArea& monitor, LogicalSize window);

// The indicator's fixed spot: its 280 x 34 box centred horizontally, its bottom edge 70 above
// the monitor's bottom edge.
LogicalPoint indicator_position(const MonitorArea& monitor);

// The size a window of `current` inner size must grow to so that it is at least `minimum`, or
// none when it is large enough. An axis that is not a number takes the minimum.
std::optional<LogicalSize> clamp_target(LogicalSize current, LogicalSize minimum);

// The clamp's log line: "Clamped Main inner size from (990px, 650px) to (1000px, 700px) logical px".
std::string clamp_message(OrviaWindow window, LogicalSize from, LogicalSize to);

// The address `current` leads to when its path and query become those of `path_text`, split at
// the first "?": without one the query is removed, with one it is the text after it (possibly
// empty). Both parts are percent-encoded as the URL Standard's path and query setters do, so the
// text cannot reach the fragment, the host or another scheme; scheme, host, port and fragment
// of `current` stay. Fails for an address without an authority ("scheme://host").
Result<std::string> navigated_url(std::string_view current, std::string_view path_text);

}  // namespace orvia::windows
