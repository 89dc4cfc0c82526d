/*
 * Turns readings of the application's titled X windows into answers a check can assert on: which
 * window is framed or bare, where it sits, and whether it has come to rest. Each lookup queries
 * the X server afresh and, as the title is shared, tells the windows apart by decoration. The
 * waiting function polls that lookup and compares each reading with the one before.
 */
#include "tests/windows-e2e/x_reads.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace orvia::e2e {

std::string describe(const ClientWindow& w) {
    std::ostringstream out;
    out << "id 0x" << std::hex << w.id << std::dec << (w.viewable ? " viewable" : " not viewable")
        << (w.managed ? " managed" : "") << (w.decorated ? " decorated" : " undecorated") << ", client "
        << w.client.width << "x" << w.client.height << "+" << w.client.x << "+" << w.client.y << ", frame at "
        << w.frame_x << "," << w.frame_y << " (" << w.frame_width << "x" << w.frame_height << "), states [";
    for (size_t i = 0; i < w.states.size(); ++i) out << (i ? " " : "") << w.states[i];
    out << "]";
    return out.str();
}

// On the 1440-wide screen a 1000-wide frame belongs at x 220, and 219 to 221 pass. The height test
// rejects a window with no known title bar, whose frame box equals its client area.
bool centred(const ClientWindow& w) {
    auto at = [](int screen, int size) { return (screen - size) / 2; };
    auto near = [](int a, int b) { return std::abs(a - b) <= 1; };
    // The frame is what is centred: a window centred on its client area sits half a title bar low.
    return w.frame_height > w.client.height && near(w.frame_x, at(SCREEN_W, w.frame_width)) &&
           near(w.frame_y, at(SCREEN_H, w.frame_height));
}

std::string describe(const Box& b) {
    return std::to_string(b.width) + "x" + std::to_string(b.height) + "+" + std::to_string(b.x) + "+" +
           std::to_string(b.y);
}

bool same_box(const Box& a, const Box& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

bool near_box(const Box& a, const Box& b) {
    return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1 && std::abs(a.x + a.width - b.x - b.width) <= 1 &&
           std::abs(a.y + a.height - b.y - b.height) <= 1;
}

std::optional<ClientWindow> find_x(bool decorated) {
    std::optional<ClientWindow> found;
    // A viewable match replaces an earlier one; a hidden match counts only while nothing else is
    // found.
    for (auto& w : client_windows(TITLE))
        if (w.decorated == decorated && (!found || w.viewable)) found = w;
    return found;
}
std::optional<ClientWindow> main_x() { return find_x(true); }
std::optional<ClientWindow> indicator_x() { return find_x(false); }

std::string xprop_state(unsigned long id) {
    char command[96];
    std::snprintf(command, sizeof command, "xprop -id 0x%lx _NET_WM_STATE 2>&1", id);
    std::string out;
    if (FILE* pipe = popen(command, "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::optional<ClientWindow> settled(bool decorated, bool viewable) {
    std::optional<ClientWindow> last;
    bool ok = eventually([&] {
        auto now = find_x(decorated);
        bool same = now && last && same_box(now->client, last->client) && now->frame_x == last->frame_x &&
                    now->frame_y == last->frame_y;
        last = now;
        // Hiding needs one reading, but the window must still exist. Showing needs two equal
        // readings in a row, so the first poll can't succeed.
        return now && now->viewable == viewable && (!viewable || (now->managed && same));
    });
    return ok ? last : std::nullopt;
}

}  // namespace orvia::e2e
