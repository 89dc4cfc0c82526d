#include "platform/shell/backend.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/shell/headless/headless_backend.hpp"

#include <cstdlib>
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

void prepare_backend_environment() {
    const char* chosen = std::getenv("ORVIA_SHELL_BACKEND");
    const bool gtk = !chosen || !*chosen || std::string_view(chosen) == "gtk";
    if (gtk && has_display()) apply_webkit_environment_defaults();
}

}  // namespace orvia::shell
