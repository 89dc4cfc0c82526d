/*
 * Holds the plugin's plain calculations: default and minimum sizes, window positions, the
 * minimum-size clamp and the address a navigation leads to. Nothing here touches a window or keeps
 * state, so results depend on the arguments alone. Sizes and positions are logical, and positions
 * include the monitor's origin.
 */
#include "plugins/windows/placement.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace orvia::windows {

LogicalSize default_inner_size(OrviaWindow window) {
    return window == OrviaWindow::Main ? LogicalSize{1200, 800} : LogicalSize{280, 34};
}

LogicalSize minimum_inner_size(OrviaWindow window) {
    return window == OrviaWindow::Main ? LogicalSize{1000, 700} : LogicalSize{280, 34};
}

// On a 1920 x 1080 monitor at the origin, a 600 x 800 window gets x = 360 for LeftHalf (its right
// edge meets the middle), 960 for RightHalf and 660 for Center, with y = 140 each time.
LogicalPoint known_position(KnownPosition position, const MonitorArea& monitor, LogicalSize window) {
    const double W = monitor.size.width;
    const double H = monitor.size.height;
    const double w = window.width;
    const double h = window.height;
    double x = 0;
    switch (position) {
    case KnownPosition::LeftHalf: x = W / 2 - w; break;
    case KnownPosition::RightHalf: x = W / 2; break;
    case KnownPosition::Center: x = W / 2 - w / 2; break;
    }
    double y = (H - h) / 2;
    // Lower bound first: a window wider (taller) than the monitor ends at W - w (H - h).
    x = std::min(std::max(x, 0.0), W - w);
    // std::clamp would not do, as its bounds must not be reversed. A height of 1200 on 1080 gives
    // -60, raised to 0, then lowered to -120.
    y = std::min(std::max(y, 0.0), H - h);
    return {monitor.origin.x + x, monitor.origin.y + y};
}

// Centred, 70 above the bottom edge: 1920 x 1080 at the origin gives x = 820 and y = 1080 - 34 -
// 70 = 976.
LogicalPoint indicator_position(const MonitorArea& monitor) {
    const LogicalSize box = default_inner_size(OrviaWindow::Indicator);
    return {monitor.origin.x + (monitor.size.width - box.width) / 2,
            monitor.origin.y + monitor.size.height - box.height - 70};
}

// Each axis grows on its own and never shrinks: 900 x 750 against 1000 x 700 gives 1000 x 750. No
// value means there is nothing to resize.
std::optional<LogicalSize> clamp_target(LogicalSize current, LogicalSize minimum) {
    auto axis = [](double now, double least) { return std::isnan(now) ? least : std::max(now, least); };
    const LogicalSize target{axis(current.width, minimum.width), axis(current.height, minimum.height)};
    // A NaN axis compares false here; it only grows the window together with a real shortfall.
    if (target.width > current.width || target.height > current.height) return target;
    return std::nullopt;
}

std::string clamp_message(OrviaWindow window, LogicalSize from, LogicalSize to) {
    return fmt::format("Clamped {} inner size from ({:.0f}px, {:.0f}px) to ({:.0f}px, {:.0f}px) logical px",
                       window.debug_text(), from.width, from.height, to.width, to.height);
}

namespace {

bool is_c0_or_above_ascii(unsigned char c) { return c < 0x20 || c > 0x7e; }

// "%" is not in the set, so text that is already escaped, such as "%20", passes through unchanged.
bool in_query_set(unsigned char c, bool special) {
    return is_c0_or_above_ascii(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
           (special && c == '\'');
}

bool in_path_set(unsigned char c) {
    return in_query_set(c, false) || c == '?' || c == '`' || c == '{' || c == '}' || c == '^';
}

template <class InSet>
std::string percent_encode(std::string_view text, InSet in_set) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Plain char may be signed; without the cast, bytes above 0x7f could turn negative and
        // miss the comparisons.
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c))
            out += fmt::format("%{:02X}", c);
        else
            out += ch;
    }
    return out;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

}  // namespace

// Keeps the scheme, host and fragment of the current address and replaces path and query. With a
// current address ending in "/a?x=1#top", the text "b c?q=1" gives the ending "/b%20c?q=1#top".
Result<std::string> navigated_url(std::string_view current, std::string_view path_text) {
    const std::size_t scheme_end = current.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return fail(fmt::format("cannot navigate from an address without a host: {}", current));
    const std::string_view scheme = current.substr(0, scheme_end);
    const std::size_t authority_end = current.find_first_of("/?#", scheme_end + 3);
    const std::string_view origin = current.substr(0, std::min(authority_end, current.size()));
    const std::size_t hash = current.find('#');
    const std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : current.substr(hash);

    const std::size_t question = path_text.find('?');
    std::string_view path = path_text.substr(0, question);
    const bool special = is_special_scheme(scheme);
    std::string out(origin);
    // The path of an address with a host always starts with "/".
    if (path.empty() || (path.front() != '/' && !(special && path.front() == '\\'))) out += '/';
    out += percent_encode(path, in_path_set);
    if (question != std::string_view::npos) {
        out += '?';
        out += percent_encode(path_text.substr(question + 1), [special](unsigned char c) { return in_query_set(c, special); });
    }
    // The only source of a fragment: a "#" in the given text has been encoded as "%23" by now.
    out += fragment;
    return out;
}

}  // namespace orvia::windows
