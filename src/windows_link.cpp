#include "src/windows_link.hpp"

#include "context/commands.hpp"
#include "src/frame_commands.hpp"

#include <mutex>

namespace orvia::windows_link {

namespace {

std::mutex g_clips_mutex;
std::vector<ClipRequest> g_clips;

}  // namespace

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder("windows").commands(frame::not_yet_available_table(context::commands::windows)).build();
}

Result<shell::Window> show_main(const shell::AppHandle& app) {
    if (auto window = app.get_window(MAIN_LABEL)) {
        ORVIA_TRY(window->show());
        ORVIA_TRY(window->set_focus());
        return *window;
    }
    shell::WindowConfig config;
    config.label = MAIN_LABEL;
    config.url = "/main";
    config.title = app.context().product_name;
    config.center = true;
    config.visible = true;
    config.focused = true;
    return app.create_window(std::move(config));
}

void on_window_event(const shell::AppHandle& app, const shell::Window& window, const shell::WindowEvent& event) {
    (void)app;
    if (event.kind == shell::WindowEvent::Kind::CloseRequested && window.label() == MAIN_LABEL) {
        event.close.prevent_close();
        static_cast<void>(window.hide());
    }
}

Result<void> clip_to_rounded_bounds(const shell::AppHandle& app, const shell::Webview& webview, double radius) {
    // The toolkit's views have no layer to clip here; the request is carried out as a job on
    // the main thread all the same, so that callers see the order they would see with one.
    return app.run_on_main_thread([label = webview.label(), radius] {
        std::lock_guard lock(g_clips_mutex);
        g_clips.push_back({label, radius});
    });
}

std::vector<ClipRequest> clips_done() {
    std::lock_guard lock(g_clips_mutex);
    return g_clips;
}

}  // namespace orvia::windows_link
