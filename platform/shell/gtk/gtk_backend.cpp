#include "platform/shell/gtk/gtk_backend.hpp"

#include "platform/base/fatal.hpp"
#include "platform/shell/gtk/file_stream.hpp"
#include "platform/shell/gtk/frame_extents.hpp"
#include "platform/shell/gtk/gtk_keys.hpp"
#include "platform/shell/gtk/menu_bar.hpp"
#include "platform/shell/gtk/tray_icons.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <sys/random.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvia::shell {

void apply_webkit_environment_defaults() {
    // Blank windows on many NVIDIA and Wayland stacks otherwise.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    // Wayland lets no application place its windows or keep one above the others.
    const char* x_display = std::getenv("DISPLAY");
    if (x_display && *x_display) ::setenv("GDK_BACKEND", "x11", 0);
}

namespace {

constexpr const char* LABEL_KEY = "orvia-label";
// The view's secret for the asset scheme, given only to the application's own pages.
constexpr const char* ASSET_KEY = "orvia-asset-key";
constexpr const char* ASSET_SCHEME = "asset";
// How long a close answer may wait for the exit: longer than the 5 seconds the application gives
// its agent to stop before it forces the end.
constexpr gint64 AUTOMATION_EXIT_WAIT_SECONDS = 10;
// The window manager answers a frame request at once; the bound only keeps a stuck one from
// holding the first showing of a window.
constexpr std::chrono::milliseconds FRAME_EXTENTS_WAIT{2000};

template <class T>
struct GObjectRef {
    T* object = nullptr;
    explicit GObjectRef(T* adopted) : object(adopted) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (object) g_object_unref(object);
    }
};

std::string label_of(gpointer object) {
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(object), LABEL_KEY));
    return label ? label : "";
}

void set_label(gpointer object, const std::string& label) {
    g_object_set_data_full(G_OBJECT(object), LABEL_KEY, g_strdup(label.c_str()), g_free);
}

// 128 random bits as hex: guessing one is out of reach, and it never leaves the view's own pages.
std::string new_asset_key() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fatal("no random bytes for the asset key");
        got += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += digits[b >> 4];
        key += digits[b & 15];
    }
    return key;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// An asset URL is "asset://localhost/<key>/<path>": with the view's key, the URL without it.
std::optional<std::string> strip_asset_key(std::string_view uri, std::string_view key) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos || key.empty()) return std::nullopt;
    const auto path = uri.find('/', scheme_end + 3);
    if (path == std::string_view::npos) return std::nullopt;
    const auto end = uri.find('/', path + 1);
    if (end == std::string_view::npos || !same_secret(uri.substr(path + 1, end - path - 1), key)) return std::nullopt;
    return std::string(uri.substr(0, path)) + std::string(uri.substr(end));
}

std::string_view uri_path(std::string_view uri) {
    auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return "";
    auto path = uri.find('/', scheme_end + 3);
    if (path == std::string_view::npos) return "/";
    auto path_view = uri.substr(path);
    return path_view.substr(0, path_view.find_first_of("?#"));
}

std::string read_stream(GInputStream* stream) {
    std::string body;
    if (!stream) return body;
    char chunk[16384];
    for (;;) {
        gssize got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
        if (got <= 0) break;
        body.append(chunk, static_cast<size_t>(got));
    }
    return body;
}

void finish_request(WebKitURISchemeRequest* request, const SchemeResponse& answer) {
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (answer.file) {
        stream = file_body_stream_new(answer.file);
        length = static_cast<gint64>(answer.file->length);
    } else {
        GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        length = static_cast<gint64>(answer.body.size());
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string content_type = "application/octet-stream";
    for (const auto& [name, value] : answer.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            content_type = value;
        else
            soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

GdkRGBA transparent_rgba() { return GdkRGBA{0, 0, 0, 0}; }

}  // namespace

class GtkBackend final : public Backend {
public:
    explicit GtkBackend(const BackendOptions& options);
    ~GtkBackend() override;

    std::string_view name() const override { return "gtk"; }
    void bind(BackendHost& host) override;
    int run_loop() override;
    void quit(int code) override;

    std::vector<Monitor> monitors() override;
    Result<void> create_window(const WindowModel& window) override;
    Result<void> update_window(const WindowModel& window, WindowChange change) override;
    void destroy_window(const std::string& label) override;
    Result<void> create_webview(const WebviewModel& webview) override;
    Result<void> update_webview(const WebviewModel& webview) override;
    void destroy_webview(const std::string& label) override;
    void deliver_event(const Event& event, const std::vector<std::string>& webviews) override;
    void deliver_channel_message(const ChannelMessage& message) override;
    void set_app_menu(const std::optional<Menu>& menu) override;
    void update_tray(const TrayModel& tray) override;
    void remove_tray(const std::string& id) override;
    void predefined_action(PredefinedKind kind, const std::string& focused_window) override;
    void set_blocked_behaviours(std::uint32_t flags) override { m_blocked = flags; }
    void clip_bottom_corners(const std::string& webview, double radius) override;

private:
    struct WindowEntry {
        GtkWidget* window = nullptr;
        GtkWidget* overlay = nullptr;
        WebKitWebView* view = nullptr;
        Size size;
        Position position;
        bool focused = false;
        int scale = 1;
        bool resizable = true;
        Size frame;  // what the window manager's frame adds to the inner size
        // A move asked for while hidden: GTK drops it when the window is mapped again.
        std::optional<Position> move_when_shown;
    };
    struct ViewEntry {
        WebKitWebView* view = nullptr;
        std::string window;
        bool child = false;
        std::map<std::uint64_t, std::string> handlers;  // interface listener id -> event name
    };
    struct TrayEntry {
        AppIndicator* indicator = nullptr;
        GtkWidget* menu = nullptr;
        std::optional<Image> icon;
        std::string icon_path;
    };

    WebKitWebView* make_view(const std::string& label, const std::string& window_label,
                             const std::string& user_agent, bool transparent);
    void connect_window(GtkWidget* window);
    void apply_min_size(WindowEntry& entry, const WindowModel& model);
    void apply_pending_move(WindowEntry& entry);
    void apply_size(WindowEntry& entry, Size size);
    void install_accelerators(GtkWidget* window);
    void install_menu_bar(const WindowEntry& entry);
    GtkWidget* build_menu(const std::vector<MenuItem>& items, std::optional<std::string> tray_id);
    void on_ipc(WebKitURISchemeRequest* request);
    void on_scheme(WebKitURISchemeRequest* request);
    void track_listeners(const std::string& webview, const std::string& command,
                         const nlohmann::json& args, const CommandReply& reply);

    static void scheme_callback(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget* window, gpointer self);
    static gboolean on_configure(GtkWidget* window, GdkEventConfigure*, gpointer self);
    static gboolean on_focus(GtkWidget* window, GdkEventFocus* event, gpointer self);
    static gboolean on_state(GtkWidget* window, GdkEventWindowState* event, gpointer self);
    void report_frame(GtkWidget* window, const std::string& label);
    static void on_scale(GObject* window, GParamSpec*, gpointer self);
    static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer self);
    static gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer self);
    static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer self);
    static void on_menu_item(GtkMenuItem* item, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
    static void on_automation_ended(gpointer self, GObject* session);
    static void on_view_close(WebKitWebView* view, gpointer self);
    bool automation_exit_request(const char* why);
    static gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer item);

    BackendHost* m_host = nullptr;
    WebKitWebContext* m_web = nullptr;
    std::optional<int> m_quit_code;
    bool m_looping = false;
    std::uint32_t m_blocked = 0;
    bool m_automation = false;
    WebKitAutomationSession* m_session = nullptr;  // not owned; the context drops it when it ends
    std::map<std::string, WindowEntry, std::less<>> m_windows;
    std::map<std::string, ViewEntry, std::less<>> m_views;
    std::map<std::string, TrayEntry, std::less<>> m_trays;
    std::optional<Menu> m_app_menu;
    GtkAccelGroup* m_accels = nullptr;
    // Menu items behind GTK widgets and accelerator closures; kept until the next rebuild.
    std::vector<std::unique_ptr<MenuItem>> m_app_menu_items;
    std::map<std::string, std::vector<std::unique_ptr<MenuItem>>> m_tray_items;
    std::vector<std::unique_ptr<MenuItem>>* m_building = nullptr;
};

// ---- set-up and loop ----

GtkBackend::GtkBackend(const BackendOptions& options) : m_automation(options.automation) {
    if (!options.website_data_folder.empty() || !options.website_cache_folder.empty()) {
        // Without a manager of its own WebKit would use "<data home>/<program name>".
        auto path_or_null = [](const std::filesystem::path& path) { return path.empty() ? nullptr : path.c_str(); };
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", path_or_null(options.website_data_folder), "base-cache-directory",
            path_or_null(options.website_cache_folder), nullptr);
        m_web = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
    } else {
        m_web = webkit_web_context_new();
    }
    g_signal_connect(m_web, "download-started", G_CALLBACK(on_download), this);
    if (m_automation) {
        webkit_web_context_set_automation_allowed(m_web, TRUE);
        g_signal_connect(m_web, "automation-started", G_CALLBACK(on_automation_started), this);
    }
}

GtkBackend::~GtkBackend() {
    if (m_session) g_object_weak_unref(G_OBJECT(m_session), on_automation_ended, this);
    if (m_accels) g_object_unref(m_accels);
    if (m_web) g_object_unref(m_web);
}

void GtkBackend::bind(BackendHost& host) {
    m_host = &host;
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web);
    std::vector<std::string> schemes{IPC_SCHEME};
    for (const auto& [scheme, handler] : host.context().schemes)
        if (scheme != IPC_SCHEME) schemes.push_back(scheme);
    for (const auto& scheme : schemes) {
        webkit_web_context_register_uri_scheme(m_web, scheme.c_str(), scheme_callback, this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    // Display-isolated: only pages of the scheme itself may frame, open or navigate to it.
    const auto& app_url = host.context().app_url;
    const std::string app_scheme = app_url.substr(0, app_url.find(':'));
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, app_scheme.c_str());
}

int GtkBackend::run_loop() {
    auto& main = m_host->main_thread();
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
    if (!m_quit_code) {
        m_looping = true;
        gtk_main();
        m_looping = false;
    }
    main.set_waker(nullptr);
    return m_quit_code.value_or(0);
}

void GtkBackend::quit(int code) {
    if (m_quit_code) return;
    m_quit_code = code;
    if (m_looping) gtk_main_quit();
}

// ---- monitors ----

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

// ---- windows ----

WebKitWebView* GtkBackend::make_view(const std::string& label, const std::string& window_label,
                                     const std::string& user_agent, bool transparent) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge's metadata, only in top frames of the application's own pages.
    const auto& app_url = m_host->context().app_url;
    const std::string asset_key = new_asset_key();
    nlohmann::json meta = {{"ipcOrigin", std::string(IPC_SCHEME) + "://localhost"},
                           {"windowLabel", window_label},
                           {"webviewLabel", label},
                           {"assetKey", asset_key}};
    std::string source = "Object.defineProperty(globalThis, '__ORVIA_BRIDGE__', {value: Object.freeze(" +
                         meta.dump() + "), enumerable: false, configurable: false, writable: false});";
    std::string pattern = app_url + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // WebKit lets a session drive only views made automation-controlled at construction.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              m_automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    set_label(view, label);
    g_object_set_data_full(G_OBJECT(view), ASSET_KEY, g_strdup(asset_key.c_str()), g_free);

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, (m_blocked & 4) == 0);
    webkit_settings_set_enable_caret_browsing(settings, FALSE);
    if (!user_agent.empty()) webkit_settings_set_user_agent(settings, user_agent.c_str());
    if (transparent) {
        GdkRGBA clear = transparent_rgba();
        webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view, "print", G_CALLBACK(on_print), this);
    if (m_automation) g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    return view;
}

void GtkBackend::connect_window(GtkWidget* window) {
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), this);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale), this);
}

void GtkBackend::apply_min_size(WindowEntry& entry, const WindowModel& model) {
    GdkGeometry hints{};
    int mask = 0;
    if (model.config.min_inner_size) {
        hints.min_width = static_cast<int>(std::lround(model.config.min_inner_size->width));
        hints.min_height = static_cast<int>(std::lround(model.config.min_inner_size->height));
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (model.config.max_inner_size) {
        hints.max_width = static_cast<int>(std::lround(model.config.max_inner_size->width));
        hints.max_height = static_cast<int>(std::lround(model.config.max_inner_size->height));
        mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(entry.window), nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

void GtkBackend::apply_pending_move(WindowEntry& entry) {
    if (!entry.move_when_shown) return;
    const Position at = *entry.move_when_shown;
    entry.move_when_shown.reset();
    gtk_window_move(GTK_WINDOW(entry.window), static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)));
}

void GtkBackend::apply_size(WindowEntry& entry, Size size) {
    int width = std::max(1, static_cast<int>(std::lround(size.width)));
    int height = std::max(1, static_cast<int>(std::lround(size.height)));
    // A window that may not be resized takes the size of its content, not the requested one,
    // and never shrinks below its default size.
    if (!entry.resizable) {
        gtk_widget_set_size_request(GTK_WIDGET(entry.view), width, height);
        gtk_window_set_default_size(GTK_WINDOW(entry.window), width, height);
    }
    gtk_window_resize(GTK_WINDOW(entry.window), width, height);
}

Result<void> GtkBackend::create_window(const WindowModel& model) {
    const auto& config = model.config;
    if (m_windows.count(config.label) || m_views.count(config.label))
        return fail("a window with the label `" + config.label + "` already exists");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    set_label(window, config.label);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    if (config.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
    }
    WindowEntry entry;
    entry.window = window;
    entry.resizable = config.resizable;
    entry.overlay = gtk_overlay_new();
    entry.view = make_view(config.label, config.label, config.user_agent, config.transparent);
    gtk_container_add(GTK_CONTAINER(entry.overlay), GTK_WIDGET(entry.view));
    gtk_container_add(GTK_CONTAINER(window), entry.overlay);

    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
    int width = std::max(1, static_cast<int>(std::lround(config.inner_size.width)));
    int height = std::max(1, static_cast<int>(std::lround(config.inner_size.height)));
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(entry.view), width, height);
    apply_min_size(entry, model);
    if (config.position || config.center) {
        gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(model.position.x)),
                        static_cast<int>(std::lround(model.position.y)));
    }
    entry.size = config.inner_size;
    entry.position = model.position;
    connect_window(window);
    if (m_accels) gtk_window_add_accel_group(GTK_WINDOW(window), m_accels);
    install_menu_bar(entry);
    // Realised while hidden, so that monitor and scale queries answer before the first show.
    gtk_widget_show_all(entry.overlay);
    gtk_widget_realize(window);
    entry.scale = gtk_widget_get_scale_factor(window);
    // Centring before the first showing needs the frame the window manager will add.
    if (config.decorations)
        if (auto extents = frame_extents::request(window, FRAME_EXTENTS_WAIT)) {
            entry.frame = Size{static_cast<double>(extents->left + extents->right),
                               static_cast<double>(extents->top + extents->bottom)};
            m_host->os_frame_size(config.label, entry.frame);
        }

    m_views[config.label] = ViewEntry{entry.view, config.label, false, {}};
    auto* view = entry.view;
    m_windows[config.label] = entry;
    webkit_web_view_load_uri(view, model.url.c_str());
    if (model.visible) {
        gtk_widget_show(window);
        if (model.focused) gtk_window_present(GTK_WINDOW(window));
    }
    return {};
}

Result<void> GtkBackend::update_window(const WindowModel& model, WindowChange change) {
    auto it = m_windows.find(model.config.label);
    if (it == m_windows.end()) return fail("window `" + model.config.label + "` not found");
    auto& entry = it->second;
    auto* window = GTK_WINDOW(entry.window);
    const auto& config = model.config;
    switch (change) {
        case WindowChange::Shown:
            gtk_widget_show(entry.window);
            apply_pending_move(entry);
            break;
        case WindowChange::Hidden: gtk_widget_hide(entry.window); break;
        case WindowChange::Focused:
            gtk_widget_show(entry.window);
            apply_pending_move(entry);
            gtk_window_present(window);
            break;
        case WindowChange::Title: gtk_window_set_title(window, config.title.c_str()); break;
        case WindowChange::Size: apply_size(entry, config.inner_size); break;
        case WindowChange::MinSize: apply_min_size(entry, model); break;
        case WindowChange::Position:
            if (!gtk_widget_get_visible(entry.window)) entry.move_when_shown = model.position;
            gtk_window_move(window, static_cast<int>(std::lround(model.position.x)),
                            static_cast<int>(std::lround(model.position.y)));
            break;  // the configure event reports the move, as it reports a move by the user
        case WindowChange::AlwaysOnTop: gtk_window_set_keep_above(window, config.always_on_top); break;
        case WindowChange::Decorations: gtk_window_set_decorated(window, config.decorations); break;
        case WindowChange::Resizable:
            entry.resizable = config.resizable;
            gtk_window_set_resizable(window, config.resizable);
            if (config.resizable) gtk_widget_set_size_request(GTK_WIDGET(entry.view), -1, -1);
            break;
        case WindowChange::Url: webkit_web_view_load_uri(entry.view, model.url.c_str()); break;
        case WindowChange::SkipTaskbar: gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar); break;
        // The window manager answers with a window-state-event (on_state), which updates the model.
        case WindowChange::Minimize: gtk_window_iconify(window); break;
        case WindowChange::Unminimize: gtk_window_deiconify(window); break;
        case WindowChange::Maximize: gtk_window_maximize(window); break;
        case WindowChange::Unmaximize: gtk_window_unmaximize(window); break;
        case WindowChange::Fullscreen: gtk_window_fullscreen(window); break;
        case WindowChange::Unfullscreen: gtk_window_unfullscreen(window); break;
    }
    return {};
}

void GtkBackend::destroy_window(const std::string& label) {
    auto it = m_windows.find(label);
    if (it == m_windows.end()) return;
    GtkWidget* window = it->second.window;
    for (auto view = m_views.begin(); view != m_views.end();) {
        if (view->second.window == label)
            view = m_views.erase(view);
        else
            ++view;
    }
    m_windows.erase(it);  // before the destroy signal: ours raises no Destroyed of its own
    gtk_widget_destroy(window);
}

Result<void> GtkBackend::create_webview(const WebviewModel& model) {
    auto it = m_windows.find(model.window);
    if (it == m_windows.end()) return fail("window `" + model.window + "` not found");
    if (m_views.count(model.label)) return fail("a webview with the label `" + model.label + "` already exists");
    WebKitWebView* view = make_view(model.label, model.window, model.user_agent, false);
    GtkWidget* widget = GTK_WIDGET(view);
    gtk_widget_set_halign(widget, GTK_ALIGN_START);
    gtk_widget_set_valign(widget, GTK_ALIGN_START);
    gtk_widget_set_margin_start(widget, static_cast<int>(std::lround(model.position.x)));
    gtk_widget_set_margin_top(widget, static_cast<int>(std::lround(model.position.y)));
    gtk_widget_set_size_request(widget, static_cast<int>(std::lround(model.size.width)),
                                static_cast<int>(std::lround(model.size.height)));
    gtk_overlay_add_overlay(GTK_OVERLAY(it->second.overlay), widget);
    gtk_widget_show(widget);
    m_views[model.label] = ViewEntry{view, model.window, true, {}};
    webkit_web_view_load_uri(view, model.url.c_str());
    return {};
}

Result<void> GtkBackend::update_webview(const WebviewModel& model) {
    auto it = m_views.find(model.label);
    if (it == m_views.end()) return fail("webview `" + model.label + "` not found");
    GtkWidget* widget = GTK_WIDGET(it->second.view);
    gtk_widget_set_margin_start(widget, static_cast<int>(std::lround(model.position.x)));
    gtk_widget_set_margin_top(widget, static_cast<int>(std::lround(model.position.y)));
    gtk_widget_set_size_request(widget, static_cast<int>(std::lround(model.size.width)),
                                static_cast<int>(std::lround(model.size.height)));
    WebKitSettings* settings = webkit_web_view_get_settings(it->second.view);
    if (!model.user_agent.empty()) webkit_settings_set_user_agent(settings, model.user_agent.c_str());
    const char* current = webkit_web_view_get_uri(it->second.view);
    if (!current || model.url != current) webkit_web_view_load_uri(it->second.view, model.url.c_str());
    return {};
}

void GtkBackend::destroy_webview(const std::string& label) {
    auto it = m_views.find(label);
    if (it == m_views.end() || !it->second.child) return;
    GtkWidget* widget = GTK_WIDGET(it->second.view);
    m_views.erase(it);
    gtk_widget_destroy(widget);
}

void GtkBackend::clip_bottom_corners(const std::string& label, double radius) {
    auto it = m_views.find(label);
    if (it == m_views.end()) return;
    WebKitWebView* view = it->second.view;
    GdkRGBA clear = transparent_rgba();
    webkit_web_view_set_background_color(view, &clear);
    char px[G_ASCII_DTOSTR_BUF_SIZE];
    g_ascii_dtostr(px, sizeof px, radius > 0 && std::isfinite(radius) ? radius : 0);
    std::string css = std::string("html{border-radius:0 0 ") + px + "px " + px +
                      "px;overflow:hidden;clip-path:inset(0 round 0 0 " + px + "px " + px + "px);}";
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_remove_all_style_sheets(content);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
}

// ---- window signals ----

gboolean GtkBackend::on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    // The core decides: when nobody prevents the close it destroys the window through us.
    self->m_host->os_window_event(label_of(window), event);
    return TRUE;
}

void GtkBackend::on_destroy(GtkWidget* window, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    auto label = label_of(window);
    auto it = self->m_windows.find(label);
    if (it == self->m_windows.end() || it->second.window != window) return;  // destroyed by us
    for (auto view = self->m_views.begin(); view != self->m_views.end();) {
        if (view->second.window == label)
            view = self->m_views.erase(view);
        else
            ++view;
    }
    self->m_windows.erase(it);
    WindowEvent event;
    event.kind = WindowEvent::Kind::Destroyed;
    self->m_host->os_window_event(label, event);
}

gboolean GtkBackend::on_configure(GtkWidget* window, GdkEventConfigure* configure, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    auto label = label_of(window);
    auto it = self->m_windows.find(label);
    if (it == self->m_windows.end()) return FALSE;
    self->report_frame(window, label);
    it = self->m_windows.find(label);
    if (it == self->m_windows.end()) return FALSE;
    auto& entry = it->second;
    Size size{static_cast<double>(configure->width), static_cast<double>(configure->height)};
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);  // the frame's top-left
    Position position{static_cast<double>(x), static_cast<double>(y)};
    if (!(size == entry.size)) {
        entry.size = size;
        WindowEvent event;
        event.kind = WindowEvent::Kind::Resized;
        event.size = size;
        self->m_host->os_window_event(label, event);
    }
    if (!(position == entry.position) && gtk_widget_get_visible(window)) {
        entry.position = position;
        WindowEvent event;
        event.kind = WindowEvent::Kind::Moved;
        event.position = position;
        self->m_host->os_window_event(label, event);
    }
    return FALSE;
}

gboolean GtkBackend::on_focus(GtkWidget* window, GdkEventFocus* focus, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    auto label = label_of(window);
    auto it = self->m_windows.find(label);
    if (it == self->m_windows.end()) return FALSE;
    bool in = focus->in != 0;
    if (it->second.focused == in) return FALSE;
    it->second.focused = in;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Focused;
    event.focused = in;
    self->m_host->os_window_event(label, event);
    return FALSE;
}

gboolean GtkBackend::on_state(GtkWidget* window, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    auto label = label_of(window);
    if (!self->m_windows.count(label)) return FALSE;
    // A hidden window is withdrawn: the window manager forgets its states, GDK keeps them for
    // the next showing, and so does the model.
    const GdkWindowState state = event->new_window_state;
    if (state & GDK_WINDOW_STATE_WITHDRAWN) return FALSE;
    self->report_frame(window, label);
    WindowStates states;
    states.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    states.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    states.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    self->m_host->os_window_state(label, states);
    return FALSE;
}

// The frame's extra size, from the frame extents the window manager publishes; reported before
// the resize or state change that came with it, so listeners read the new outer size.
void GtkBackend::report_frame(GtkWidget* window, const std::string& label) {
    auto it = m_windows.find(label);
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (it == m_windows.end() || !gdk || !gtk_widget_get_mapped(window)) return;
    GdkRectangle extents{};
    gdk_window_get_frame_extents(gdk, &extents);
    Size frame{static_cast<double>(std::max(0, extents.width - gdk_window_get_width(gdk))),
               static_cast<double>(std::max(0, extents.height - gdk_window_get_height(gdk)))};
    if (frame == it->second.frame) return;
    it->second.frame = frame;
    m_host->os_frame_size(label, frame);
}

void GtkBackend::on_scale(GObject* window, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    auto label = label_of(window);
    auto it = self->m_windows.find(label);
    if (it == self->m_windows.end()) return;
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    if (scale == it->second.scale) return;
    it->second.scale = scale;
    WindowEvent event;
    event.kind = WindowEvent::Kind::ScaleFactorChanged;
    event.scale_factor = scale;
    self->m_host->os_window_event(label, event);
}

// ---- webview signals ----

void GtkBackend::on_load(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
    auto label = label_of(view);
    auto it = self->m_views.find(label);
    if (it == self->m_views.end()) return;
    const char* uri = webkit_web_view_get_uri(view);
    PageLoad page;
    page.kind = load == WEBKIT_LOAD_STARTED ? PageLoad::Kind::Started : PageLoad::Kind::Finished;
    page.url = uri ? uri : "";
    if (page.kind == PageLoad::Kind::Started) it->second.handlers.clear();  // a new page listens anew
    self->m_host->os_page_load(label, std::move(page));
}

gboolean GtkBackend::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                     gpointer data) {
    return (static_cast<GtkBackend*>(data)->m_blocked & 512) ? TRUE : FALSE;
}

gboolean GtkBackend::on_print(WebKitWebView*, WebKitPrintOperation*, gpointer data) {
    return (static_cast<GtkBackend*>(data)->m_blocked & 256) ? TRUE : FALSE;
}

void GtkBackend::on_download(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    if (static_cast<GtkBackend*>(data)->m_blocked & 8) webkit_download_cancel(download);
}

// ---- WebDriver automation ----

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const auto& context = self->m_host->context();
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, context.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    if (std::sscanf(context.version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1)
        webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                            static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
    if (self->m_session) g_object_weak_unref(G_OBJECT(self->m_session), on_automation_ended, self);
    self->m_session = session;
    // The context drops the session when the WebDriver client deletes it or goes away.
    g_object_weak_ref(G_OBJECT(session), on_automation_ended, self);
}

WebKitWebView* GtkBackend::on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    auto label = self->m_host->os_automation_webview();
    if (!label) {
        g_warning("automation: no webview for the session: %s", label.error().message.c_str());
        return nullptr;
    }
    auto it = self->m_views.find(label.value());
    if (it == self->m_views.end()) {
        g_warning("automation: webview `%s` does not exist", label.value().c_str());
        return nullptr;
    }
    return it->second.view;  // owned by its window, as the signal expects
}

void GtkBackend::on_automation_ended(gpointer data, GObject* session) {
    auto* self = static_cast<GtkBackend*>(data);
    if (self->m_session == reinterpret_cast<WebKitAutomationSession*>(session)) self->m_session = nullptr;
    self->automation_exit_request("the automation session ended");
}

// A session closes its windows when it is deleted. The application's windows only hide when
// closed, so in automation mode a close is the application's orderly exit, which ends every
// window at once. WebKitWebDriver kills the process the moment the session is gone, and the
// session waits for the answer to this close first: the answer is held back (the loop runs on
// inside the signal) until the exit has reached the end of the loop, so the exit steps finish
// before the driver goes on. A bound keeps a stuck exit from holding the driver for ever.
void GtkBackend::on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    if (!self->automation_exit_request("the automation session closed a window")) return;
    guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const gint64 deadline = g_get_monotonic_time() + AUTOMATION_EXIT_WAIT_SECONDS * G_USEC_PER_SEC;
    while (!self->m_quit_code && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
}

bool GtkBackend::automation_exit_request(const char* why) {
    if (!m_looping || m_quit_code) return false;
    g_message("automation: %s; exiting", why);
    m_host->os_exit_request();
    return true;
}

// ---- schemes and the command bridge ----

void GtkBackend::scheme_callback(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    if (std::string_view(webkit_uri_scheme_request_get_scheme(request)) == IPC_SCHEME)
        self->on_ipc(request);
    else
        self->on_scheme(request);
}

void GtkBackend::on_scheme(WebKitURISchemeRequest* request) {
    const std::string_view scheme = webkit_uri_scheme_request_get_scheme(request);
    SchemeRequest in;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    in.method = method ? method : "GET";
    in.url = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name;
        const char* value;
        while (soup_message_headers_iter_next(&iter, &name, &value)) in.headers.emplace_back(name, value);
        // Only the engine's Origin: a Referer can be left out, and a view's top page says nothing
        // about which of its frames asked.
        if (const char* origin = soup_message_headers_get_one(headers, "Origin")) in.origin = origin;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (view) in.webview = label_of(view);
    if (scheme == ASSET_SCHEME) {
        // Loads of every kind (images, media, scripts) carry the URL, not always an Origin: the
        // view's secret in it is what proves one of the view's own pages asked.
        const auto* key = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), ASSET_KEY)) : nullptr;
        if (auto stripped = strip_asset_key(in.url, key ? key : "")) {
            in.url = std::move(*stripped);
            in.own_document = true;
        }
    }
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    in.body = read_stream(body);
    if (body) g_object_unref(body);
    auto answer = m_host->os_scheme_request(scheme, in);
    finish_request(request, answer);
}

void GtkBackend::on_ipc(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    std::string verb = method ? method : "GET";
    std::string origin;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* value = soup_message_headers_get_one(headers, "Origin")) origin = value;
    std::vector<std::pair<std::string, std::string>> cors;
    if (!origin.empty()) cors.emplace_back("Access-Control-Allow-Origin", origin);
    auto refuse = [&](int status, const std::string& text) {
        SchemeResponse answer{status, cors, nlohmann::json(text).dump()};
        answer.headers.emplace_back("Content-Type", "application/json");
        finish_request(request, answer);
    };
    if (verb == "OPTIONS") {
        SchemeResponse answer{204, cors, ""};
        answer.headers.emplace_back("Access-Control-Allow-Methods", "POST");
        answer.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
        finish_request(request, answer);
        return;
    }
    if (verb != "POST") return refuse(405, "the command bridge takes POST requests only");

    std::string uri = webkit_uri_scheme_request_get_uri(request);
    auto path = uri_path(uri);
    char* decoded = path.size() > 1 ? g_uri_unescape_string(std::string(path.substr(1)).c_str(), nullptr) : nullptr;
    if (!decoded) return refuse(400, "the command bridge needs a command name");
    std::string command = decoded;
    g_free(decoded);

    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    std::string body = read_stream(stream);
    if (stream) g_object_unref(stream);
    if (body.empty()) body = "{}";

    Caller caller;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (view) {
        caller.webview = label_of(view);
        auto found = m_views.find(caller.webview);
        if (found != m_views.end()) caller.window = found->second.window;
        const char* page = webkit_web_view_get_uri(view);
        caller.url = page ? page : "";
    }
    // The engine sets Origin; a page cannot. It alone decides whether the caller is local.
    caller.local = !origin.empty() && m_host->is_app_url(origin);

    g_object_ref(request);
    auto held = std::make_shared<GObjectRef<WebKitURISchemeRequest>>(request);
    std::string webview = caller.webview;
    // The core reads the arguments strictly; the listener bookkeeping reads them again only
    // once the call succeeded.
    auto text = std::make_shared<std::string>(body);
    m_host->os_command_text(command, *text, std::move(caller),
                            [this, held, cors, webview, command, text](CommandReply reply) {
                           if (reply) track_listeners(webview, command, nlohmann::json::parse(*text, nullptr, false), reply);
                           SchemeResponse answer;
                           answer.headers = cors;
                           answer.headers.emplace_back("Content-Type", "application/json");
                           if (reply) {
                               answer.status = 200;
                               answer.body = reply.value().dump();
                           } else {
                               answer.status = 400;
                               answer.body = nlohmann::json(reply.error().message).dump();
                           }
                           finish_request(held->object, answer);
                       });
}

// Which interface handler ids listen to which event, per webview: the core decides who gets an
// event, the page needs the ids of its handlers.
void GtkBackend::track_listeners(const std::string& webview, const std::string& command,
                                 const nlohmann::json& args, const CommandReply& reply) {
    if (!reply) return;
    auto it = m_views.find(webview);
    if (it == m_views.end()) return;
    if (command == "plugin:event|listen") {
        auto handler = args.find("handler");
        auto event = args.find("event");
        if (handler != args.end() && handler->is_number_unsigned() && event != args.end() && event->is_string())
            it->second.handlers[handler->get<std::uint64_t>()] = event->get<std::string>();
    } else if (command == "plugin:event|unlisten") {
        auto id = args.find("eventId");
        if (id != args.end() && id->is_number_unsigned()) it->second.handlers.erase(id->get<std::uint64_t>());
    }
}

void GtkBackend::deliver_event(const Event& event, const std::vector<std::string>& webviews) {
    for (const auto& label : webviews) {
        auto it = m_views.find(label);
        if (it == m_views.end()) continue;
        const char* page = webkit_web_view_get_uri(it->second.view);
        if (!page || !m_host->is_app_url(page)) continue;
        std::string script;
        for (const auto& [id, name] : it->second.handlers) {
            if (name != event.name) continue;
            nlohmann::ordered_json record;
            record["event"] = event.name;
            record["id"] = id;
            record["payload"] = event.payload;
            script += "globalThis.__ORVIA_EVENT__ && globalThis.__ORVIA_EVENT__(" + std::to_string(id) + ", " +
                      record.dump() + ");";
        }
        if (!script.empty())
            webkit_web_view_evaluate_javascript(it->second.view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

void GtkBackend::deliver_channel_message(const ChannelMessage& message) {
    auto it = m_views.find(message.webview);
    if (it == m_views.end()) return;
    const char* page = webkit_web_view_get_uri(it->second.view);
    if (!page || !m_host->is_app_url(page)) return;
    const std::string script = channel_script(message);
    webkit_web_view_evaluate_javascript(it->second.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// ---- menus ----

gboolean GtkBackend::on_accelerator(GtkAccelGroup* group, GObject*, guint, GdkModifierType, gpointer item) {
    auto* self = static_cast<GtkBackend*>(g_object_get_data(G_OBJECT(group), "orvia-backend"));
    if (self) self->m_host->os_menu_click(*static_cast<MenuItem*>(item), std::nullopt);
    return TRUE;
}

void GtkBackend::install_accelerators(GtkWidget* window) {
    if (m_accels) gtk_window_add_accel_group(GTK_WINDOW(window), m_accels);
}

void GtkBackend::install_menu_bar(const WindowEntry& entry) {
    GtkWidget* bar = m_app_menu ? menu_bar::build(m_app_menu->items(), G_CALLBACK(on_menu_item), this) : nullptr;
    menu_bar::attach(entry.window, entry.overlay, bar);
}

void GtkBackend::set_app_menu(const std::optional<Menu>& menu) {
    // Linux has no global menu bar: each window has the menu as a bar of its own (hidden until
    // Alt), and the accelerators work in every window.
    if (m_accels) {
        for (auto& [label, entry] : m_windows) gtk_window_remove_accel_group(GTK_WINDOW(entry.window), m_accels);
        g_object_unref(m_accels);
        m_accels = nullptr;
    }
    m_app_menu_items.clear();
    m_app_menu = menu;
    for (auto& [label, entry] : m_windows) install_menu_bar(entry);
    if (!menu) return;
    m_accels = gtk_accel_group_new();
    g_object_set_data(G_OBJECT(m_accels), "orvia-backend", this);
    std::vector<MenuItem> pending = menu->items();
    while (!pending.empty()) {
        MenuItem item = pending.back();
        pending.pop_back();
        if (item.kind() == MenuItemKind::Submenu) {
            for (auto& child : item.items()) pending.push_back(child);
            continue;
        }
        auto accelerator = item.accelerator();
        if (!accelerator) continue;
        auto key = gtk_keys::keyval_of(*accelerator);
        if (!key) continue;
        m_app_menu_items.push_back(std::make_unique<MenuItem>(item));
        GClosure* closure = g_cclosure_new(G_CALLBACK(on_accelerator), m_app_menu_items.back().get(), nullptr);
        gtk_accel_group_connect(m_accels, key->keyval, static_cast<GdkModifierType>(key->modifiers),
                                GTK_ACCEL_VISIBLE, closure);
    }
    for (auto& [label, entry] : m_windows) install_accelerators(entry.window);
}

void GtkBackend::on_menu_item(GtkMenuItem* widget, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    auto* item = static_cast<MenuItem*>(g_object_get_data(G_OBJECT(widget), "orvia-item"));
    auto* tray = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "orvia-tray"));
    if (!item) return;
    MenuItem copy = *item;  // the click may rebuild the menu and free `item`
    std::optional<std::string> tray_id;
    if (tray) tray_id = tray;
    self->m_host->os_menu_click(copy, tray_id);
}

GtkWidget* GtkBackend::build_menu(const std::vector<MenuItem>& items, std::optional<std::string> tray_id) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* widget = nullptr;
        auto predefined = item.predefined_kind();
        if (predefined == PredefinedKind::Separator) {
            widget = gtk_separator_menu_item_new();
        } else if (predefined == PredefinedKind::Services || predefined == PredefinedKind::HideOthers ||
                   predefined == PredefinedKind::ShowAll) {
            continue;  // no Linux counterpart
        } else if (item.kind() == MenuItemKind::Check) {
            widget = gtk_check_menu_item_new_with_label(item.text().c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.is_checked());
        } else {
            widget = gtk_menu_item_new_with_label(item.text().c_str());
        }
        gtk_widget_set_sensitive(widget, item.is_enabled());
        if (item.kind() == MenuItemKind::Submenu) {
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.items(), tray_id));
        } else if (predefined != PredefinedKind::Separator) {
            m_building->push_back(std::make_unique<MenuItem>(item));
            g_object_set_data(G_OBJECT(widget), "orvia-item", m_building->back().get());
            if (tray_id) g_object_set_data_full(G_OBJECT(widget), "orvia-tray", g_strdup(tray_id->c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    return menu;
}

// ---- tray ----

// AppIndicator's handler of the icon theme's "changed" signal looks for its folder in the search
// path and, when it is missing, reads past the end of the array; with the folder already there
// the loop stops at it.
static void ensure_in_icon_search_path(const std::string& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool found = false;
    for (gint i = 0; i < count && !found; ++i) found = g_strcmp0(path[i], folder.c_str()) == 0;
    g_strfreev(path);
    if (!found) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

void GtkBackend::update_tray(const TrayModel& tray) {
    auto& entry = m_trays[tray.id];
    if (!entry.indicator) {
        std::string id = "app.orvia-" + tray.id;
        entry.indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    }
    if (tray.icon != entry.icon || entry.icon_path.empty()) {
        entry.icon = tray.icon;
        auto written = tray.icon ? tray_icons::write_icon(tray.id, *tray.icon) : Result<std::string>(std::string());
        if (written) entry.icon_path = written.value();
        else g_warning("tray icon `%s`: %s", tray.id.c_str(), written.error().message.c_str());
    }
    // Hosts look the icon up by name in the theme path (IconName + IconThemePath); a bare path
    // as the name is not understood by all of them.
    std::string icon_name;
    if (!entry.icon_path.empty()) {
        std::filesystem::path file(entry.icon_path);
        ensure_in_icon_search_path(file.parent_path().string());
        app_indicator_set_icon_theme_path(entry.indicator, file.parent_path().c_str());
        icon_name = file.stem().string();
    }
    app_indicator_set_icon_full(entry.indicator, icon_name.c_str(), tray.tooltip.c_str());
    app_indicator_set_title(entry.indicator, tray.tooltip.c_str());
    app_indicator_set_label(entry.indicator, tray.title ? tray.title->c_str() : "", "");
    // AppIndicator shows nothing without a menu; an empty one keeps the icon visible.
    auto& owned = m_tray_items[tray.id];
    std::vector<std::unique_ptr<MenuItem>> fresh;
    m_building = &fresh;
    GtkWidget* menu = build_menu(tray.menu ? tray.menu->items() : std::vector<MenuItem>{}, tray.id);
    m_building = nullptr;
    app_indicator_set_menu(entry.indicator, GTK_MENU(menu));
    if (entry.menu) gtk_widget_destroy(entry.menu);
    entry.menu = menu;
    owned = std::move(fresh);
    app_indicator_set_status(entry.indicator, tray.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

void GtkBackend::remove_tray(const std::string& id) {
    auto it = m_trays.find(id);
    if (it == m_trays.end()) return;
    app_indicator_set_status(it->second.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(it->second.indicator);
    if (it->second.menu) gtk_widget_destroy(it->second.menu);
    if (!it->second.icon_path.empty()) tray_icons::remove_icon(it->second.icon_path);
    m_trays.erase(it);
    m_tray_items.erase(id);
}

// ---- edit and window actions of predefined items ----

void GtkBackend::predefined_action(PredefinedKind kind, const std::string& focused_window) {
    auto it = m_windows.find(focused_window);
    if (it == m_windows.end()) return;
    auto& entry = it->second;
    const char* editing = nullptr;
    switch (kind) {
        case PredefinedKind::Undo: editing = WEBKIT_EDITING_COMMAND_UNDO; break;
        case PredefinedKind::Redo: editing = WEBKIT_EDITING_COMMAND_REDO; break;
        case PredefinedKind::Cut: editing = WEBKIT_EDITING_COMMAND_CUT; break;
        case PredefinedKind::Copy: editing = WEBKIT_EDITING_COMMAND_COPY; break;
        case PredefinedKind::Paste: editing = WEBKIT_EDITING_COMMAND_PASTE; break;
        case PredefinedKind::SelectAll: editing = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
        case PredefinedKind::Minimize: gtk_window_iconify(GTK_WINDOW(entry.window)); return;
        case PredefinedKind::Maximize:
            if (gtk_window_is_maximized(GTK_WINDOW(entry.window)))
                gtk_window_unmaximize(GTK_WINDOW(entry.window));
            else
                gtk_window_maximize(GTK_WINDOW(entry.window));
            return;
        case PredefinedKind::Fullscreen: {
            GdkWindow* gdk = gtk_widget_get_window(entry.window);
            bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
            if (full)
                gtk_window_unfullscreen(GTK_WINDOW(entry.window));
            else
                gtk_window_fullscreen(GTK_WINDOW(entry.window));
            return;
        }
        default: return;
    }
    webkit_web_view_execute_editing_command(entry.view, editing);
}

// ---- factory ----

Result<std::unique_ptr<Backend>> make_gtk_backend(const BackendOptions& options) {
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open a display for the gtk shell backend (DISPLAY or WAYLAND_DISPLAY); set "
                    "ORVIA_SHELL_BACKEND=headless to run without one");
    return std::unique_ptr<Backend>(std::make_unique<GtkBackend>(options));
}

}  // namespace orvia::shell
