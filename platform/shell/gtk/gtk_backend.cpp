#include "platform/shell/gtk/gtk_backend.hpp"

#include "platform/shell/gtk/automation.hpp"
#include "platform/shell/gtk/bridge.hpp"
#include "platform/shell/gtk/clipboard.hpp"
#include "platform/shell/gtk/gtk_shared.hpp"
#include "platform/shell/gtk/media_open.hpp"
#include "platform/shell/gtk/menus.hpp"
#include "platform/shell/gtk/trays.hpp"
#include "platform/shell/gtk/windows.hpp"
#include "platform/shell/wire_names.hpp"

#include <gdk/gdkx.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace orvia::shell {

namespace {

// The host the X server's end is reported to: one display connection per process.
BackendHost* display_host = nullptr;

// GDK's own handler ends the process at once when the X server goes away (or closes our
// connection). Ours says so in the log and lets the application run its final clean-up (the
// agent stopped, the log flushed) before the process ends; Xlib fails every later request on the
// dead connection at once, so that clean-up cannot block on it.
int display_lost(Display* display) {
    g_warning("Lost the connection to the display %s; ending after the final clean-up",
              display ? DisplayString(display) : "");
    if (display_host) display_host->os_display_lost();
    std::_Exit(1);
}

// The application's own libraries: beside an install ("<prefix>/bin/../lib/orvia"), else the
// build tree's. Without them asset: media does not play; nothing else changes.
std::filesystem::path library_folder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto installed = exe.parent_path().parent_path() / ORVIA_LIB_INSTALL_DIR;
        if (std::filesystem::is_regular_file(installed / gtk::WEB_EXTENSIONS_FOLDER / gtk::WEB_EXTENSION_FILE, ec))
            return installed;
    }
    return ORVIA_LIB_BUILD_DIR;
}

}  // namespace

void apply_webkit_environment_defaults() {
    // Blank windows on many NVIDIA and Wayland stacks otherwise.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    // Wayland lets no application place its windows or keep one above the others.
    const char* x_display = std::getenv("DISPLAY");
    if (x_display && *x_display) ::setenv("GDK_BACKEND", "x11", 0);
    // The engine's player hands only http(s), blob and file URLs to GStreamer unless told more;
    // asset: URLs then reach the web extension's source. A value of the user's own stays.
    ::setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", ASSET_SCHEME, 0);
    // Their source is a plugin of ours. GStreamer reads the first of these that is set; our folder
    // goes in front of the user's.
    const std::string plugins = (library_folder() / gtk::GSTREAMER_PLUGINS_FOLDER).string();
    const char* name = std::getenv("GST_PLUGIN_PATH_1_0") ? "GST_PLUGIN_PATH_1_0" : "GST_PLUGIN_PATH";
    const std::string theirs = std::getenv(name) ? std::getenv(name) : "";
    if (theirs.rfind(plugins + ":", 0) != 0 && theirs != plugins)
        ::setenv(name, (theirs.empty() ? plugins : plugins + ":" + theirs).c_str(), 1);
}

namespace {

WebKitWebContext* web_context_for_folders(const BackendOptions& options) {
    if (options.website_data_folder.empty() && options.website_cache_folder.empty()) return webkit_web_context_new();
    // Without a manager of its own WebKit would use "<data home>/<program name>".
    auto path_or_null = [](const std::filesystem::path& path) { return path.empty() ? nullptr : path.c_str(); };
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", path_or_null(options.website_data_folder), "base-cache-directory",
        path_or_null(options.website_cache_folder), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    return web;
}

WebKitWebContext* new_web_context(const BackendOptions& options) {
    WebKitWebContext* web = web_context_for_folders(options);
    webkit_web_context_set_web_extensions_directory(web, (library_folder() / gtk::WEB_EXTENSIONS_FOLDER).c_str());
    return web;
}

// The loop, monitors and the factory; each concern of the Backend interface is one part.
class GtkBackend final : public Backend {
public:
    explicit GtkBackend(const BackendOptions& options)
        : m_shared{nullptr, gtk::GObjectRef<WebKitWebContext>(new_web_context(options)), 0, options.automation, {}, false},
          m_menus(m_shared),
          m_windows(m_shared, m_menus, [this](WebKitWebView* view) { m_automation.watch(view); }),
          m_automation(m_shared, m_windows),
          m_bridge(m_shared, m_windows),
          m_trays(m_menus),
          m_tray_grace_ms(static_cast<guint>(options.tray_grace.count())) {
        g_signal_connect(m_shared.web.object, "download-started", G_CALLBACK(on_download), &m_shared);
        m_menus.windows_from([this] { return m_windows.window_parts(); });
        m_shared.first_page_loaded = [this] { release_trays(); };
    }
    ~GtkBackend() override {
        if (m_tray_grace) g_source_remove(m_tray_grace);
        // A display lost after this backend is gone ends the process without a host to tell.
        if (display_host == m_shared.host) display_host = nullptr;
    }

    std::string_view name() const override { return "gtk"; }
    void bind(BackendHost& host) override {
        m_shared.host = &host;
        m_bridge.register_schemes();
        if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
            display_host = &host;
            XSetIOErrorHandler(display_lost);
        }
    }
    int run_loop() override;
    void quit(int code) override;

    std::vector<Monitor> monitors() override;
    Result<void> create_window(const WindowModel& window) override { return m_windows.create_window(window); }
    Result<void> update_window(const WindowModel& window, WindowChange change) override {
        return m_windows.update_window(window, change);
    }
    void destroy_window(const std::string& label) override { m_windows.destroy_window(label); }
    Result<void> create_webview(const WebviewModel& webview) override { return m_windows.create_webview(webview); }
    Result<void> update_webview(const WebviewModel& webview) override { return m_windows.update_webview(webview); }
    void destroy_webview(const std::string& label) override { m_windows.destroy_webview(label); }
    void deliver_channel_message(const ChannelMessage& message) override { m_bridge.deliver_channel_message(message); }
    void deliver_event(const Event& event, const std::vector<EventTarget>& targets) override {
        m_bridge.deliver_event(event, targets);
    }
    void set_app_menu(const std::optional<Menu>& menu) override { m_menus.set_app_menu(menu); }
    void update_tray(const TrayModel& tray) override { m_trays.update_tray(tray); }
    void remove_tray(const std::string& id) override { m_trays.remove_tray(id); }
    void predefined_action(PredefinedKind kind, const std::string& focused_window) override {
        m_windows.predefined_action(kind, focused_window);
    }
    void set_blocked_behaviours(std::uint32_t flags) override { m_shared.blocked = flags; }
    void clip_bottom_corners(const std::string& webview, double radius) override {
        m_windows.clip_bottom_corners(webview, radius);
    }
    void request_clipboard_files(ClipboardFilesDone done) override { gtk::request_clipboard_files(std::move(done)); }

private:
    void release_trays() {
        m_shared.first_page_loaded = nullptr;
        if (m_tray_grace) g_source_remove(std::exchange(m_tray_grace, 0));
        m_trays.release();
    }

    static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer shared) {
        if (static_cast<gtk::Shared*>(shared)->blocked & gtk::BLOCK_DOWNLOADS) webkit_download_cancel(download);
    }

    // In this order: each part uses only those before it, and the web context goes last.
    gtk::Shared m_shared;
    gtk::Menus m_menus;
    gtk::Windows m_windows;
    gtk::Automation m_automation;
    gtk::Bridge m_bridge;
    gtk::Trays m_trays;
    // Tray icons wait for the first page, or for this long when none loads.
    guint m_tray_grace_ms;
    guint m_tray_grace = 0;
};

int GtkBackend::run_loop() {
    auto& main = m_shared.host->main_thread();
    // An idle source per empty -> non-empty change; never runs inside post() itself.
    main.set_waker([&main] {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer queue) -> gboolean {
                static_cast<MainThread*>(queue)->run_pending();
                return G_SOURCE_REMOVE;
            },
            &main, nullptr);
    });
    if (m_shared.first_page_loaded && !m_tray_grace) {
        m_tray_grace = g_timeout_add(
            m_tray_grace_ms,
            [](gpointer self) -> gboolean {
                static_cast<GtkBackend*>(self)->m_tray_grace = 0;
                static_cast<GtkBackend*>(self)->release_trays();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    if (!m_shared.quit_code) {
        m_shared.looping = true;
        gtk_main();
        m_shared.looping = false;
    }
    main.set_waker(nullptr);
    return m_shared.quit_code.value_or(0);
}

void GtkBackend::quit(int code) {
    if (m_shared.quit_code) return;
    m_shared.quit_code = code;
    if (m_shared.looping) gtk_main_quit();
}

std::vector<Monitor> GtkBackend::monitors() {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);  // logical pixels
        int scale = gdk_monitor_get_scale_factor(monitor);
        const char* model = gdk_monitor_get_model(monitor);
        Monitor m;
        m.name = model && *model ? model : "monitor-" + std::to_string(i);
        m.x = area.x * scale;
        m.y = area.y * scale;
        m.width = static_cast<std::uint32_t>(area.width * scale);
        m.height = static_cast<std::uint32_t>(area.height * scale);
        m.scale_factor = scale;
        if (monitor == primary)
            out.insert(out.begin(), std::move(m));  // the primary monitor comes first
        else
            out.push_back(std::move(m));
    }
    return out;
}

}  // namespace

Result<std::unique_ptr<Backend>> make_gtk_backend(const BackendOptions& options) {
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open a display for the gtk shell backend (DISPLAY or WAYLAND_DISPLAY); set "
                    "ORVIA_SHELL_BACKEND=headless to run without one");
    return std::unique_ptr<Backend>(std::make_unique<GtkBackend>(options));
}

}  // namespace orvia::shell
