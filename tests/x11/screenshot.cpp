/*
 * Reads windows, pixels and popups from the X server and sends it the input a user or pager would.
 * Each function that talks to X opens its own connection and closes it on return, so no window
 * data is kept between calls. Window lookups go two ways: a walk of the whole window tree, which
 * also finds hidden windows, and the window manager's client list, which holds managed ones.
 * Screenshots instead go through external image tools and end up as raw RGB bytes for the colour
 * search. Close, resize, key and click functions return once the request is sent, so callers must
 * wait for the effect themselves.
 */
#include "tests/x11/screenshot.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// A window can be destroyed between finding it and reading it; that is not a test failure, so X
// errors are ignored here instead of ending the process (Xlib's default).
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// One X connection for the length of a scope. The pointer is null when the server can't be
// reached, so it has to be tested before use.
struct Display_ {
    // The comma operator installs the error handler before the connection opens. The handler is
    // process-wide and stays installed after the connection closes.
    Display* display = (XSetErrorHandler(ignore_x_error), XOpenDisplay(nullptr));
    ~Display_() {
        if (display) XCloseDisplay(display);
    }
};

// Reads a list property of 32-bit items. A missing property, one of another type and a failed read
// all come back as an empty vector, so callers check the size before indexing.
std::vector<unsigned long> long_property(Display* display, Window window, const char* name, Atom type) {
    Atom actual;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
        // Xlib returns format 32 data as an array of C longs, even where a long has 64 bits, so
        // the items can't be read as 32-bit integers.
        auto* values = reinterpret_cast<unsigned long*>(data);
        out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
}

// Reads just the UTF-8 _NET_WM_NAME; a window that sets no such property has an empty title here.
std::string title_of(Display* display, Window window) {
    Atom actual;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display, "UTF8_STRING", False), &actual, &format, &count, &after,
                           &data) == Success &&
        data)
        out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return out;
}

// Searches managed windows in client list order and returns the first match, or 0, which is never
// a valid window id.
Window find_window(Display* display, const std::string& title) {
    Window root = DefaultRootWindow(display);
    for (auto window : long_property(display, root, "_NET_CLIENT_LIST", XA_WINDOW))
        if (title_of(display, window) == title) return window;
    return 0;
}

// Client windows sit at the root (unmanaged or withdrawn) or inside the window manager's frames.
void collect_titled(Display* display, Window parent, const std::string& title, std::vector<Window>& out) {
    Window root_out, parent_out;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &root_out, &parent_out, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
        // The walk goes down only through windows that don't match, so a titled window nested
        // inside a match is not listed again.
        if (title_of(display, children[i]) == title)
            out.push_back(children[i]);
        else
            collect_titled(display, children[i], title, out);
    }
    if (children) XFree(children);
}

ClientWindow describe(Display* display, Window window, const std::vector<unsigned long>& managed) {
    ClientWindow out;
    out.id = window;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes)) {
        out.viewable = attributes.map_state == IsViewable;
        out.client.width = attributes.width;
        out.client.height = attributes.height;
    }
    Window child;
    // The attributes give a position relative to the parent, which may be the window manager's
    // frame. Translating the client's 0,0 to the root gives screen coordinates instead.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &out.client.x, &out.client.y, &child);
    out.managed = std::find(managed.begin(), managed.end(), window) != managed.end();
    out.frame_x = out.client.x;
    out.frame_y = out.client.y;
    out.frame_width = out.client.width;
    out.frame_height = out.client.height;
    // left, right, top, bottom
    auto extents = long_property(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    // Without usable extents the frame box stays equal to the client box. With extents 1, 1, 24,
    // 1, an 800x600 client at 100,124 gets a frame at 99,100 of 802x625.
    if (out.managed && extents.size() == 4) {
        out.frame_x -= static_cast<int>(extents[0]);
        out.frame_y -= static_cast<int>(extents[2]);
        out.frame_width += static_cast<int>(extents[0] + extents[1]);
        out.frame_height += static_cast<int>(extents[2] + extents[3]);
    }
    // flags, functions, decorations, input mode, status; flag 2 says the decorations field counts
    Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    auto hints = long_property(display, window, "_MOTIF_WM_HINTS", motif);
    // A window counts as decorated unless it explicitly asks for no decorations: hints 2, 0, 0
    // give false, while 2, 0, 1 or no hints at all give true.
    out.decorated = !(hints.size() >= 3 && (hints[0] & 2) && hints[2] == 0);
    for (auto atom : long_property(display, window, "_NET_WM_STATE", XA_ATOM)) {
        if (char* name = XGetAtomName(display, atom)) {
            out.states.emplace_back(name);
            XFree(name);
        }
    }
    return out;
}

}  // namespace

bool ClientWindow::has_state(const std::string& state) const {
    return std::find(states.begin(), states.end(), state) != states.end();
}

// Lists matching windows whether mapped or not. An empty result can also mean that the display
// could not be opened.
std::vector<ClientWindow> client_windows(const std::string& title) {
    Display_ x;
    std::vector<ClientWindow> out;
    if (!x.display) return out;
    std::vector<Window> found;
    collect_titled(x.display, DefaultRootWindow(x.display), title, found);
    auto managed = long_property(x.display, DefaultRootWindow(x.display), "_NET_CLIENT_LIST", XA_WINDOW);
    for (auto window : found) out.push_back(describe(x.display, window, managed));
    return out;
}

// Leaves the PNG on disk, then has convert decode it to a PPM stream, whose plain header and raw
// bytes need no image library here.
orvia::Result<Screenshot> take_screenshot(const std::filesystem::path& png) {
    std::string command = "import -window root '" + png.string() + "'";
    if (std::system(command.c_str()) != 0) return orvia::fail("`" + command + "` failed");
    std::string convert = "convert '" + png.string() + "' -depth 8 ppm:-";
    // The deleter closes the pipe on each of the early returns below.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(convert.c_str(), "r"), pclose);
    if (!pipe) return orvia::fail("cannot run convert");
    Screenshot shot;
    int max = 0;
    if (std::fscanf(pipe.get(), "P6 %d %d %d", &shot.width, &shot.height, &max) != 3 || max != 255)
        return orvia::fail("convert did not give an 8-bit PPM image");
    // One whitespace byte separates the header from the pixels. Left unread, it would shift every
    // colour channel by one byte.
    std::fgetc(pipe.get());
    // Three bytes per pixel, row by row: 1440x900 makes 3,888,000 bytes. The colour search relies
    // on this layout.
    shot.rgb.resize(static_cast<size_t>(shot.width) * shot.height * 3);
    if (std::fread(shot.rgb.data(), 1, shot.rgb.size(), pipe.get()) != shot.rgb.size())
        return orvia::fail("the PPM image is short");
    return shot;
}

Box find_colour(const Screenshot& shot, Rgb colour) { return find_colour(shot, colour, Box{0, 0, shot.width, shot.height}); }

// Returns the smallest box around all matching pixels, with a tolerance of 3 per channel. A stray
// match far from the rest therefore stretches the box.
Box find_colour(const Screenshot& shot, Rgb colour, const Box& within) {
    // The bounds start inside out so that the first match sets all four; a right edge still at -1
    // means nothing matched.
    int left = shot.width, top = shot.height, right = -1, bottom = -1;
    // Clipping the search area to the image keeps the pixel index in range when the box reaches
    // past an edge.
    const int x0 = std::max(0, within.x), y0 = std::max(0, within.y);
    const int x1 = std::min(shot.width, within.x + within.width), y1 = std::min(shot.height, within.y + within.height);
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const auto* p = &shot.rgb[(static_cast<size_t>(y) * shot.width + x) * 3];
            if (std::abs(p[0] - colour.r) > 3 || std::abs(p[1] - colour.g) > 3 || std::abs(p[2] - colour.b) > 3) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return Box{};
    // Both edges are inclusive, hence the 1: matches in columns 10 to 19 give a width of 10.
    return Box{left, top, right - left + 1, bottom - top + 1};
}

// Works on managed windows only, and fails rather than guess a frame when the four extents are
// absent.
orvia::Result<ClientOrigin> client_origin(const std::string& title) {
    Display_ x;
    if (!x.display) return orvia::fail("cannot open the X display");
    Window window = find_window(x.display, title);
    if (!window) return orvia::fail("no window titled `" + title + "`");
    Window child;
    ClientOrigin out;
    XTranslateCoordinates(x.display, window, DefaultRootWindow(x.display), 0, 0, &out.x, &out.y, &child);
    auto extents = long_property(x.display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (extents.size() != 4) return orvia::fail("the window manager gave no frame extents");
    out.frame_x = out.x - static_cast<int>(extents[0]);
    out.frame_y = out.y - static_cast<int>(extents[2]);
    return out;
}

// False also covers an unreachable display and a window that isn't managed, so it doesn't by
// itself prove that the state was cleared.
bool window_state_has(const std::string& title, const std::string& state) {
    Display_ x;
    if (!x.display) return false;
    Window window = find_window(x.display, title);
    if (!window) return false;
    Atom wanted = XInternAtom(x.display, state.c_str(), False);
    for (auto atom : long_property(x.display, window, "_NET_WM_STATE", XA_ATOM))
        if (atom == wanted) return true;
    return false;
}

bool close_by_window_manager(const std::string& title) {
    Window window = 0;
    {
        Display_ x;
        if (!x.display) return false;
        // Up to 50 tries, 100 ms apart, allow about five seconds for the window to appear in the
        // client list.
        for (int attempt = 0; attempt < 50 && !window; ++attempt) {  // a window just shown may not be managed yet
            window = find_window(x.display, title);
            if (!window) usleep(100000);
        }
    }
    return window && close_by_window_manager(window);
}

bool close_by_window_manager(unsigned long window) {
    Display_ x;
    if (!x.display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x.display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // from a pager or the user
    // The message names the window but goes to the root with the substructure masks, which is
    // where a window manager receives such requests. True means it was sent, not that the window
    // closed.
    XSendEvent(x.display, DefaultRootWindow(x.display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(x.display);
    return true;
}

bool resize_by_window_manager(unsigned long window, int width, int height) {
    Display_ x;
    if (!x.display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x.display, "_NET_MOVERESIZE_WINDOW", False);
    event.xclient.format = 32;
    // width and height given (bits 10, 11), from a pager or the user (2 << 12), default gravity
    event.xclient.data.l[0] = (1L << 10) | (1L << 11) | (2L << 12);
    // Items 1 and 2, the position, stay zero and their flag bits unset, so the request covers the
    // size alone.
    event.xclient.data.l[3] = width;
    event.xclient.data.l[4] = height;
    XSendEvent(x.display, DefaultRootWindow(x.display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(x.display);
    return true;
}

bool press_control_key(const std::string& keysym) { return press_keys({"Control_L", keysym}); }

bool press_keys(const std::vector<std::string>& keysyms) {
    Display_ x;
    if (!x.display || keysyms.empty()) return false;
    std::vector<KeyCode> codes;
    for (const auto& name : keysyms) {
        // Every name is resolved before any key goes down, so an unknown one returns false without
        // leaving a key held.
        KeyCode code = XKeysymToKeycode(x.display, XStringToKeysym(name.c_str()));
        if (!code) return false;
        codes.push_back(code);
    }
    for (KeyCode code : codes) XTestFakeKeyEvent(x.display, code, True, 0);
    // Releasing in reverse keeps modifiers down around the key: Control_L then a gives Control
    // down, a down, a up, Control up.
    for (auto code = codes.rbegin(); code != codes.rend(); ++code) XTestFakeKeyEvent(x.display, *code, False, 0);
    XFlush(x.display);
    return true;
}

std::vector<Box> popups() {
    std::vector<Box> out;
    Display_ x;
    if (!x.display) return out;
    Window root_out, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x.display, DefaultRootWindow(x.display), &root_out, &parent, &children, &count)) return out;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // Override-redirect windows bypass the window manager and stay direct children of the
        // root, so their attributes already hold screen coordinates. The size test drops 1-pixel
        // helper windows.
        if (XGetWindowAttributes(x.display, children[i], &attributes) && attributes.override_redirect &&
            attributes.map_state == IsViewable && attributes.width > 1 && attributes.height > 1)
            out.push_back(Box{attributes.x, attributes.y, attributes.width, attributes.height});
    }
    if (children) XFree(children);
    return out;
}

bool left_click(int x_at, int y_at) {
    Display_ x;
    if (!x.display) return false;
    // Button events carry no position, so the pointer must be moved first; -1 selects the screen
    // it is already on.
    XTestFakeMotionEvent(x.display, -1, x_at, y_at, 0);
    XTestFakeButtonEvent(x.display, 1, True, 0);
    XTestFakeButtonEvent(x.display, 1, False, 0);
    XFlush(x.display);
    return true;
}

// Applies the same test as popups(), but returns -1 when the display or the query fails, which the
// list version can't tell from no popups.
int count_popups() {
    Display_ x;
    if (!x.display) return -1;
    Window root_out, parent;
    Window* children = nullptr;
    unsigned count = 0;
    int popups = 0;
    if (!XQueryTree(x.display, DefaultRootWindow(x.display), &root_out, &parent, &children, &count)) return -1;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(x.display, children[i], &attributes) && attributes.override_redirect &&
            attributes.map_state == IsViewable && attributes.width > 1 && attributes.height > 1)
            ++popups;
    }
    if (children) XFree(children);
    return popups;
}

bool right_click(int x_at, int y_at) {
    Display_ x;
    if (!x.display) return false;
    XTestFakeMotionEvent(x.display, -1, x_at, y_at, 0);
    // Button 3 is the right button in the default pointer mapping.
    XTestFakeButtonEvent(x.display, 3, True, 0);
    XTestFakeButtonEvent(x.display, 3, False, 0);
    XFlush(x.display);
    return true;
}
