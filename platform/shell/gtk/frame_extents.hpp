#pragma once
// The frame the window manager will draw around a window that is not shown yet. Centring a
// window before its first showing needs its outer size, and the window manager tells it only
// when asked (_NET_REQUEST_FRAME_EXTENTS) or once the window is mapped.

#include <gtk/gtk.h>

#include <chrono>
#include <optional>

namespace orvia::shell::frame_extents {

struct Extents {
    int left = 0, right = 0, top = 0, bottom = 0;  // logical pixels
};

// Asks for the frame of a realised, unmapped window and waits at most `bound` for the answer.
// None on a display that is not X11, without a window manager that answers such requests, or
// when it did not answer in time.
std::optional<Extents> request(GtkWidget* window, std::chrono::milliseconds bound);

}  // namespace orvia::shell::frame_extents
