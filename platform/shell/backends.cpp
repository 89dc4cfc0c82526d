#include "platform/shell/backend.hpp"
#include "platform/shell/headless/headless_backend.hpp"

#include <cstdlib>

namespace orvia::shell {

Result<std::unique_ptr<Backend>> make_backend_from_environment() {
    const char* chosen = std::getenv("ORVIA_SHELL_BACKEND");
    std::string name = chosen && *chosen ? chosen : "gtk";
    if (name == "headless") return std::unique_ptr<Backend>(std::make_unique<HeadlessBackend>());
    if (name == "gtk")
        return fail("the gtk shell backend is not built into this program; set "
                    "ORVIA_SHELL_BACKEND=headless to run without a display");
    return fail("unknown shell backend `" + name + "` in ORVIA_SHELL_BACKEND (known: headless, gtk)");
}

}  // namespace orvia::shell
