#pragma once
// Whether a StatusNotifier host shows tray icons: without one (openbox, stock GNOME without the
// AppIndicator extension) the icon is not on screen, and a closed window looks like a program
// that has ended. The log then says once how the window comes back.

#include <chrono>

namespace orvia::shell::gtk {

inline constexpr const char* NO_TRAY_HOST_NOTE =
    "No StatusNotifier tray host on the session bus: the tray icon is not shown. Closing the window leaves the "
    "application running; launching it again, or opening one of its links, brings the window back, and the "
    "window's menu bar (press Alt) offers what the tray menu does";

// Asks the session bus's org.kde.StatusNotifierWatcher whether a host is registered. Blocks for
// at most `bound`; no bus, no watcher or no answer count as no host.
bool tray_host_present(std::chrono::milliseconds bound);

// On the blocking pool (the question waits for the bus): writes NO_TRAY_HOST_NOTE as a warning
// when no host is present.
void note_when_no_tray_host();

}  // namespace orvia::shell::gtk
