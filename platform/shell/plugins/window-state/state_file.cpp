/*
 * Translates window states to and from their JSON file and decides which parts of a state are
 * taken or applied. On the way out, update_state merges a live snapshot into an entry and
 * save_state_file writes the serialized map. On the way in, load_state_file parses the text entry
 * by entry, and plan_restore turns one entry into the steps for a window. The functions share no
 * state and take no lock, so guarding the map is up to the caller.
 */
#include "platform/shell/plugins/window-state/state_file.hpp"

#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/shell/plugins/support/atomic_file.hpp"

namespace orvia::shell::window_state {
namespace {

using Json = nlohmann::ordered_json;

// The keys must match those in from_json: a missing key is no error there, so a mismatch would
// silently load the default.
Json to_json(const WindowState& state) {
    return Json{{"width", state.width},         {"height", state.height},   {"x", state.x},
                {"y", state.y},                 {"maximized", state.maximized},
                {"visible", state.visible},     {"decorated", state.decorated},
                {"fullscreen", state.fullscreen}};
}

// Returns the problem, or nothing when all is well. An absent key counts as well and leaves `out`
// at its default, so {"width": 800} loads with height 0 and visible true.
std::optional<std::string> read_number(const Json& entry, const char* key, double& out) {
    auto found = entry.find(key);
    if (found == entry.end()) return std::nullopt;
    if (!found->is_number() || !std::isfinite(found->get<double>()))
        return fmt::format("\"{}\" is not a finite number", key);
    out = found->get<double>();
    return std::nullopt;
}

std::optional<std::string> read_bool(const Json& entry, const char* key, bool& out) {
    auto found = entry.find(key);
    if (found == entry.end()) return std::nullopt;
    if (!found->is_boolean()) return fmt::format("\"{}\" is not a boolean", key);
    out = found->get<bool>();
    return std::nullopt;
}

// Stops at the first problem with `state` possibly half filled; the caller must then drop it.
std::optional<std::string> from_json(const Json& entry, WindowState& state) {
    if (!entry.is_object()) return "not an object";
    for (auto [key, target] : {std::pair{"width", &state.width}, {"height", &state.height},
                               {"x", &state.x}, {"y", &state.y}}) {
        if (auto problem = read_number(entry, key, *target)) return problem;
    }
    for (auto [key, target] : {std::pair{"maximized", &state.maximized}, {"visible", &state.visible},
                               {"decorated", &state.decorated}, {"fullscreen", &state.fullscreen}}) {
        if (auto problem = read_bool(entry, key, *target)) return problem;
    }
    return std::nullopt;
}

// Strict comparisons, so frames that merely touch do not overlap: one starting at x = 1920 is off
// a monitor spanning 0 to 1920.
bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

std::string serialize_states(const StateMap& states) {
    Json root = Json::object();
    for (const auto& [label, state] : states) root[label] = to_json(state);
    // With `replace`, a label that is not valid UTF-8 is written with replacement characters; the
    // default handler would throw.
    return root.dump(2, ' ', false, Json::error_handler_t::replace);
}

StateMap parse_states(std::string_view text, const WarningSink& warn) {
    StateMap states;
    // The `false` turns parse exceptions off; bad text comes back as a discarded value instead.
    Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        warn("the window-state file is damaged (not a JSON object); ignoring it");
        return states;
    }
    for (const auto& [label, entry] : root.items()) {
        WindowState state;
        if (auto problem = from_json(entry, state)) {
            warn(fmt::format("ignoring the saved state of window \"{}\": {}", label, *problem));
            continue;
        }
        states.emplace(label, state);
    }
    return states;
}

StateMap load_state_file(const std::filesystem::path& file, const WarningSink& warn) {
    auto text = stock::read_whole_file(file);
    if (!text) {
        warn(fmt::format("cannot read the window-state file: {}", text.error().message));
        return {};
    }
    // The read succeeded but found no file, as on a first run, so there is nothing to warn about.
    if (!text.value()) return {};
    // The log line names the file it is about.
    return parse_states(**text, [&](const std::string& line) { warn(file.string() + ": " + line); });
}

Result<void> save_state_file(const std::filesystem::path& file, const StateMap& states) {
    auto written = stock::write_file_atomically(file, serialize_states(states));
    if (!written) return fail(fmt::format("Failed to save {}: {}", file.string(), written.error().message));
    return {};
}

void update_state(WindowState& saved, const WindowSnapshot& now, uint32_t flags) {
    // A 1200x800 window maximized to 1920x1080 keeps 1200x800 in its entry and only sets
    // `maximized`, so unmaximizing after a restore has a normal frame to return to.
    const bool frame_is_usable = !now.maximized && !now.fullscreen && !now.minimized;
    if ((flags & SIZE) && frame_is_usable && now.width > 0 && now.height > 0) {
        saved.width = now.width;
        saved.height = now.height;
    }
    // No check for positive values as with the size: coordinates left of or above the main monitor
    // are negative.
    if ((flags & POSITION) && frame_is_usable) {
        saved.x = now.x;
        saved.y = now.y;
    }
    if (flags & MAXIMIZED) saved.maximized = now.maximized;
    if (flags & VISIBLE) saved.visible = now.visible;
    if (flags & DECORATIONS) saved.decorated = now.decorated;
    if (flags & FULLSCREEN) saved.fullscreen = now.fullscreen;
}

RestorePlan plan_restore(const WindowState& saved, uint32_t flags, std::span<const Rect> monitors) {
    RestorePlan plan;
    const bool has_size = saved.width > 0 && saved.height > 0;
    if ((flags & SIZE) && has_size) plan.size = {saved.width, saved.height};
    if (flags & POSITION) {
        // Without a saved size, a 1x1 frame tests just the top-left corner.
        Rect frame{saved.x, saved.y, has_size ? saved.width : 1, has_size ? saved.height : 1};
        bool on_screen = monitors.empty();
        for (const Rect& monitor : monitors) on_screen = on_screen || overlaps(frame, monitor);
        // For example, a frame saved at x = 2500 on a second screen misses a lone 1920-wide
        // monitor; the position is left out while the size is still restored.
        if (on_screen) plan.position = {saved.x, saved.y};
    }
    // Set even when the saved value is false, so a restore can also take a window out of a state.
    if (flags & MAXIMIZED) plan.maximized = saved.maximized;
    if (flags & VISIBLE) plan.visible = saved.visible;
    if (flags & DECORATIONS) plan.decorated = saved.decorated;
    if (flags & FULLSCREEN) plan.fullscreen = saved.fullscreen;
    return plan;
}

}  // namespace orvia::shell::window_state
