#pragma once
// How the window-management checks read the application's windows from the X server: both
// windows carry the title "Talvoro"; the main window has a frame, the indicator none.

#include "tests/x11/screenshot.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace orvia::e2e {

constexpr const char* TITLE = "Talvoro";
constexpr int SCREEN_W = 1440, SCREEN_H = 900;  // scripts/virtual-display's screen

std::string describe(const ClientWindow& w);
std::string describe(const Box& b);
// Centred on the screen: the frame's origin at half the room left by the window, its size taken
// with the frame or (where the shell does not know the frame yet) without it.
bool centred(const ClientWindow& w);
bool same_box(const Box& a, const Box& b);
// Within a pixel on every edge: the pill's rounded ends are antialiased.
bool near_box(const Box& a, const Box& b);

std::optional<ClientWindow> find_x(bool decorated);  // the viewable one first
std::optional<ClientWindow> main_x();
std::optional<ClientWindow> indicator_x();
// The window's _NET_WM_STATE as the xprop tool prints it: a reading independent of ours.
std::string xprop_state(unsigned long id);

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The window manager has caught up with a map or an unmap: the window is (not) viewable and,
// when shown, at a place that no longer changes. None when that does not happen in time.
std::optional<ClientWindow> settled(bool decorated, bool viewable);

}  // namespace orvia::e2e
