#include "src/window_extras.hpp"

#include "platform/shell/detail/app_core.hpp"

namespace orvia_lib {

void CoreWindowExtras::bind(const shell::AppHandle& app) {
    std::lock_guard lock(m_mutex);
    m_core = app.core();
}

// The shell's handle offers no corner clip, its backend does. The windows plugin calls this
// from its job on the main thread, where the backend may be used.
Result<void> CoreWindowExtras::clip_to_rounded_bounds(const shell::Webview& webview, double radius) {
    std::shared_ptr<shell::detail::AppCore> core;
    {
        std::lock_guard lock(m_mutex);
        core = m_core.lock();
    }
    if (!core) return fail("the application is gone");
    core->backend().clip_bottom_corners(webview.label(), radius);
    return {};
}

}  // namespace orvia_lib
