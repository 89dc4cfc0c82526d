#include "platform/shell/gtk/frame_extents.hpp"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace orvia::shell::frame_extents {

namespace {

// The published extents, read straight from the server: GDK's cache is filled only for mapped
// windows.
std::optional<Extents> read(Display* display, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success)
        return std::nullopt;
    std::optional<Extents> out;
    if (type == XA_CARDINAL && format == 32 && count == 4) {
        const auto* v = reinterpret_cast<const long*>(data);
        out = Extents{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
    }
    if (data) XFree(data);
    return out;
}

}  // namespace

std::optional<Extents> request(GtkWidget* widget, std::chrono::milliseconds bound) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
    GdkScreen* screen = gdk_window_get_screen(gdk);
    if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
        return std::nullopt;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    Window window = GDK_WINDOW_XID(gdk);
    Atom property = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    XDeleteProperty(display, window, property);  // a stale value would answer at once

    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    message.xclient.format = 32;
    XSendEvent(display, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &message);
    XFlush(display);

    // The answer is a property change on a window nobody else watches yet; GDK's event queue is
    // left alone, the property is read until it is there.
    const gint64 deadline = g_get_monotonic_time() + std::chrono::microseconds(bound).count();
    for (;;) {
        if (auto extents = read(display, window, property)) {
            const int scale = gdk_window_get_scale_factor(gdk);
            if (scale > 1) *extents = {extents->left / scale, extents->right / scale, extents->top / scale,
                                       extents->bottom / scale};
            return extents;
        }
        if (g_get_monotonic_time() >= deadline) return std::nullopt;
        g_usleep(1000);
    }
}

}  // namespace orvia::shell::frame_extents
