#include "platform/shell/backend.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/shell/headless/headless_backend.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace orvia::shell {

namespace {
bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// A session bus is at hand when its address is set or the per-user socket is there; otherwise
// GLib and libdbus would each start `dbus-launch` (hundreds of milliseconds, and a bus daemon
// left behind) every time something looks for it.
bool session_bus_at_hand() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return false;
    struct stat socket {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode);
}
}  // namespace

Result<std::unique_ptr<Backend>> make_backend_from_environment(const BackendOptions& options) {
    const char* chosen = std::getenv("ORVIA_SHELL_BACKEND");
    std::string name = chosen && *chosen ? chosen : "gtk";
    if (name == "headless") {
        if (options.automation) return fail("automation needs the gtk shell backend, not `headless`");
        return std::unique_ptr<Backend>(std::make_unique<HeadlessBackend>());
    }
    if (name == "gtk") {
        if (!has_display())
            return fail("no display for the gtk shell backend (neither DISPLAY nor WAYLAND_DISPLAY is set); set "
                        "ORVIA_SHELL_BACKEND=headless to run without one");
        return make_gtk_backend(options);
    }
    return fail("unknown shell backend `" + name + "` in ORVIA_SHELL_BACKEND (known: headless, gtk)");
}

PreparedEnvironment prepare_backend_environment() {
    PreparedEnvironment prepared;
    if (!session_bus_at_hand()) {
        // The absence is the answer: an address both D-Bus libraries refuse at once, and no
        // accessibility bridge, whose bus is found through the session bus.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        ::setenv("NO_AT_BRIDGE", "1", 0);
        prepared.session_bus = false;
    }
    const char* chosen = std::getenv("ORVIA_SHELL_BACKEND");
    const bool gtk = !chosen || !*chosen || std::string_view(chosen) == "gtk";
    if (gtk && has_display()) apply_webkit_environment_defaults();
    return prepared;
}

}  // namespace orvia::shell
