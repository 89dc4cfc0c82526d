#pragma once
// What the end-to-end tests read from the X server: a screenshot of the root window (ImageMagick
// `import`, saved as PNG for the CI artifacts), a window's geometry and state, and the close
// request a window manager sends when its close button is pressed.

#include "platform/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct Rgb {
    int r = 0, g = 0, b = 0;
};

struct Screenshot {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // rows top to bottom
};

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

struct ClientOrigin {
    int x = 0, y = 0;              // the client area (the webview) on the screen
    int frame_x = 0, frame_y = 0;  // the window manager's frame
};

// A top-level client window, hidden ones included, as the X server and the window manager see it.
struct ClientWindow {
    unsigned long id = 0;
    bool viewable = false;   // mapped, and so are all its ancestors
    bool managed = false;    // in the window manager's client list
    bool decorated = true;   // false when its Motif hints ask for no frame
    Box client;              // the client area on the screen
    int frame_x = 0, frame_y = 0;  // the frame's origin (the client's when it has no frame)
    int frame_width = 0, frame_height = 0;  // the frame's size (the client's when it has none)
    std::vector<std::string> states;  // _NET_WM_STATE, atom names
    bool has_state(const std::string& state) const;
};

// Every client window with this title, in stacking order from the bottom.
std::vector<ClientWindow> client_windows(const std::string& title);

orvia::Result<Screenshot> take_screenshot(const std::filesystem::path& png);
// The bounding box of the pixels of this colour (a small tolerance for dithering).
Box find_colour(const Screenshot& shot, Rgb colour);
// The same, looking only inside `within`.
Box find_colour(const Screenshot& shot, Rgb colour, const Box& within);
orvia::Result<ClientOrigin> client_origin(const std::string& title);
bool window_state_has(const std::string& title, const std::string& state);
// _NET_CLOSE_WINDOW to the window manager, as its close button does.
bool close_by_window_manager(const std::string& title);
bool close_by_window_manager(unsigned long window);
// _NET_MOVERESIZE_WINDOW: the client area's new size, as a user's drag of the frame asks for it.
bool resize_by_window_manager(unsigned long window, int width, int height);
// Presses a key with Control held (XTest), into whichever window has the focus.
bool press_control_key(const std::string& keysym);
// Presses the keys in order (XTest) and releases them in reverse: {"Alt_L", "h"} is Alt+H.
bool press_keys(const std::vector<std::string>& keysyms);
// Mapped pop-up windows (menus) on the screen.
int count_popups();
std::vector<Box> popups();
// A left click at a screen position (XTest).
bool left_click(int x, int y);
// A right click at a screen position (XTest).
bool right_click(int x, int y);
