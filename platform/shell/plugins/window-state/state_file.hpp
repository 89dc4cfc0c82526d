#pragma once
// The saved state of the application's windows, keyed by window label, in one JSON file
// (".window-state.json" in the configuration folder):
//   {"main": {"width": 1200, "height": 800, "x": 120, "y": 37, "maximized": false,
//             "visible": true, "decorated": true, "fullscreen": false}}
// Sizes and positions are logical pixels. The file is outside input: a damaged file, or a
// damaged entry in it, is dropped with a warning and never stops the program.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace orvia::shell::window_state {

enum StateFlags : uint32_t {
    SIZE = 1,
    POSITION = 2,
    MAXIMIZED = 4,
    VISIBLE = 8,
    DECORATIONS = 16,
    FULLSCREEN = 32,
    ALL = 63,
};

inline constexpr std::string_view DEFAULT_FILE_NAME = ".window-state.json";

struct WindowState {
    double width = 0;
    double height = 0;
    double x = 0;
    double y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    bool operator==(const WindowState&) const = default;
};

using StateMap = std::map<std::string, WindowState>;

// What a window looks like now, as the shell reports it.
struct WindowSnapshot {
    double width = 0;
    double height = 0;
    double x = 0;
    double y = 0;
    bool maximized = false;
    bool minimized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// What to apply to a window; an absent member is left as it is.
struct RestorePlan {
    std::optional<std::pair<double, double>> size;
    std::optional<std::pair<double, double>> position;
    std::optional<bool> maximized;
    std::optional<bool> visible;
    std::optional<bool> decorated;
    std::optional<bool> fullscreen;
};

using WarningSink = std::function<void(const std::string&)>;

std::string serialize_states(const StateMap& states);
StateMap parse_states(std::string_view text, const WarningSink& warn);

// A missing file is an empty map, silently; an unreadable or damaged one too, with a warning.
StateMap load_state_file(const std::filesystem::path& file, const WarningSink& warn);
[[nodiscard]] Result<void> save_state_file(const std::filesystem::path& file, const StateMap& states);

// Copies the flagged parts of `now` into `saved`. Size and position are kept from before while
// the window is maximized, full screen or minimized, so a restore brings back a usable frame.
void update_state(WindowState& saved, const WindowSnapshot& now, uint32_t flags);

// The flagged parts of `saved`. A position is only restored when the saved frame overlaps one
// of `monitors` (an empty list means the monitors are not known, and the position is kept).
RestorePlan plan_restore(const WindowState& saved, uint32_t flags, std::span<const Rect> monitors = {});

}  // namespace orvia::shell::window_state
