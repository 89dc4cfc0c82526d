/*
 * Keeps the application's GTK windows and WebKit views in step with the core's models, in both
 * directions. Windows and views are registered by label in two maps; a window and its main view
 * share one label, and further views lie over the main one in the window's overlay. Requests from
 * the core look up the entry and call GTK or WebKit. Signals come back through static handlers
 * that find the entry by the widget's label, ignore an unregistered one, and tell the host.
 * Entries cache the last known size, position, frame, scale and focus, so that repeated reports
 * are dropped. Removal takes the entry out before the widget is destroyed, which is how the
 * handlers tell our own removals from outside ones.
 */
#include "platform/shell/gtk/windows.hpp"

#include "platform/shell/gtk/bridge.hpp"
#include "platform/shell/gtk/frame_extents.hpp"
#include "platform/shell/gtk/menus.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace orvia::shell::gtk {

namespace {

// The window manager answers a frame request at once; the bound only keeps a stuck one from
// holding the first showing of a window.
constexpr std::chrono::milliseconds FRAME_EXTENTS_WAIT{2000};

}  // namespace

// The callback may be empty; make_view tests it before calling.
Windows::Windows(Shared& shared, Menus& menus, std::function<void(WebKitWebView*)> on_new_view)
    : m_shared(shared), m_menus(menus), m_on_new_view(std::move(on_new_view)) {}

// The pointer leads into m_views, so it must not be kept past the removal of that view. An unknown
// label gives null.
const ViewEntry* Windows::find_view(std::string_view label) const {
    auto it = m_views.find(label);
    return it == m_views.end() ? nullptr : &it->second;
}

// Lists registered windows only. A window still being built in create_window is absent, which is
// why that method hands its parts to the menus itself.
std::vector<WindowParts> Windows::window_parts() const {
    std::vector<WindowParts> parts;
    for (const auto& [label, entry] : m_windows) parts.push_back(WindowParts{entry.window, entry.overlay});
    return parts;
}

// Drops the main view and the child views of one window from the map. It touches no widget: the
// callers destroy the window, or are told that it is being destroyed, and the views go with it.
// Erasing invalidates the iterator, so the loop goes on from the one erase returns.
void Windows::forget_views_of(const std::string& window_label) {
    for (auto view = m_views.begin(); view != m_views.end();) {
        if (view->second.window == window_label)
            view = m_views.erase(view);
        else
            ++view;
    }
}

// Builds and configures a view but neither registers it, places it nor loads anything. The result
// still has GTK's floating reference, which the container it is added to takes over; the caller
// must then enter it in m_views, or on_load will ignore its events.
WebKitWebView* Windows::make_view(const std::string& label, const std::string& window_label,
                                  const std::string& user_agent, bool transparent) {
    // The bridge's metadata, only in top frames of the application's own pages.
    BridgePage page = bridge_page(m_shared.host->context().app_url, label, window_label);
    WebKitUserContentManager* content = page.content;

    // WebKit lets a session drive only views made automation-controlled at construction.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_shared.web.object,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              m_shared.automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the content manager by now, so ours is released.
    g_object_unref(content);
    // The load handler identifies a view by this label alone, so it has to be set before any load
    // starts.
    set_label(view, label);
    give_asset_key(view, page.asset_key);
    guard_app_navigation(view, m_shared);
    answer_media_opens(view, m_shared);

    // No settings object was passed at construction, so WebKit made one for this view and changes
    // here reach no other view.
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, (m_shared.blocked & BLOCK_DEVELOPER_TOOLS) == 0);
    webkit_settings_set_enable_caret_browsing(settings, FALSE);
    // An empty string keeps the engine's own user agent.
    if (!user_agent.empty()) webkit_settings_set_user_agent(settings, user_agent.c_str());
    if (transparent) {
        GdkRGBA clear = transparent_rgba();
        webkit_web_view_set_background_color(view, &clear);
    }
    // The handlers receive a bare pointer to this object, so it has to outlive the views, and
    // likewise the windows wired in connect_window.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view, "print", G_CALLBACK(on_print), this);
    // The view is not in m_views yet at this point: a callback that calls find_view with its label
    // gets null.
    if (m_on_new_view) m_on_new_view(view);
    return view;
}

// create_window connects these before it registers the window. Whatever arrives in between finds
// no entry and is dropped by the handlers. Both focus signals share one handler, which reads the
// direction from the event.
void Windows::connect_window(GtkWidget* window) {
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), this);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale), this);
}

void Windows::apply_min_size(WindowEntry& entry, const WindowModel& model) {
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

// Repeats, once the window is shown, a move that was asked for while it was hidden. The stored
// position is cleared first, so it is used for one showing only and a later hide and show leaves
// the window where the user put it.
void Windows::apply_pending_move(WindowEntry& entry) {
    if (!entry.move_when_shown) return;
    const Position at = *entry.move_when_shown;
    entry.move_when_shown.reset();
    gtk_window_move(GTK_WINDOW(entry.window), static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)));
}

// Rounds to whole units and raises each side to at least 1, since GTK accepts no zero or negative
// size here: a width of 0.4 rounds to 0 and becomes 1.
void Windows::apply_size(WindowEntry& entry, Size size) {
    int width = std::max(1, static_cast<int>(std::lround(size.width)));
    int height = std::max(1, static_cast<int>(std::lround(size.height)));
    // A window that may not be resized takes the size of its content, not the requested one,
    // and never shrinks below its default size.
    if (!entry.resizable) {
        gtk_widget_set_size_request(GTK_WIDGET(entry.view), width, height);
        gtk_window_set_default_size(GTK_WINDOW(entry.window), width, height);
    }
    gtk_window_resize(GTK_WINDOW(entry.window), width, height);
    // The later check works on the window's GdkWindow, which exists only once the window is
    // realised.
    if (gtk_widget_get_realized(entry.window)) settle_size(entry.window, width, height);
}

namespace {

// What settle_size_once needs when its timer fires. It owns one reference to the window, so the
// pointer stays valid even if the window is destroyed during the wait.
struct SizeWanted {
    GtkWidget* window;
    int width;
    int height;
};

// GTK drops a resize equal to its last request when it arrives while the window manager's own
// resize is still being laid out (its configure event seen, the relayout not run yet): the
// window keeps the manager's size. Once GTK's relayout has run, a window that is still not at
// the size asked for gets it from its toplevel directly. Windows that draw their own frame are
// left to GTK: their toplevel holds the shadow too.
gboolean settle_size_once(gpointer data) {
    auto* wanted = static_cast<SizeWanted*>(data);
    GtkWindow* window = GTK_WINDOW(wanted->window);
    // Null when the window was destroyed in the meantime: the reference keeps the object, not its
    // GdkWindow. The check then does nothing.
    GdkWindow* toplevel = gtk_widget_get_window(wanted->window);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    // A maximised, fullscreen or minimised window has its size from that state, and forcing the
    // requested one on it would work against the window manager.
    const bool free_to_resize = toplevel && gtk_widget_get_mapped(wanted->window) &&
                                !(gdk_window_get_state(toplevel) &
                                  (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) &&
                                !gtk_style_context_has_class(gtk_widget_get_style_context(wanted->window), "csd");
    // With 800x600 wanted and the window still at 1024x768, the toplevel is resized to 800x600; if
    // GTK already got there, nothing is sent.
    if (free_to_resize && (width != wanted->width || height != wanted->height))
        gdk_window_resize(toplevel, wanted->width, wanted->height);
    // Ends the timer after one run; GLib then calls forget_size_wanted.
    return G_SOURCE_REMOVE;
}

// GLib calls this whenever the timer goes away, whether or not it ever fired, so the reference and
// the record are released in one place.
void forget_size_wanted(gpointer data) {
    auto* wanted = static_cast<SizeWanted*>(data);
    g_object_unref(wanted->window);
    delete wanted;
}

}  // namespace

// Returns at once; the check runs later from the main loop. The record belongs to the timer from
// here on.
void Windows::settle_size(GtkWidget* window, int width, int height) {
    auto* wanted = new SizeWanted{GTK_WIDGET(g_object_ref(window)), width, height};
    // After GTK's own relayout (G_PRIORITY_HIGH_IDLE + 10) and its drawing.
    g_timeout_add_full(G_PRIORITY_LOW, 100, settle_size_once, wanted, forget_size_wanted);
}

// Builds the window hidden, registers it complete, and shows it last. A failure is possible only
// at the label check, before anything has been made, so there is nothing to undo.
Result<void> Windows::create_window(const WindowModel& model) {
    const auto& config = model.config;
    // The main view takes the window's label, so the label must be free in both maps: a child
    // webview called "tools" also rules out a window called "tools".
    if (m_windows.count(config.label) || m_views.count(config.label))
        return fail("a window with the label `" + config.label + "` already exists");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    set_label(window, config.label);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    // The visual has to be chosen before the window is realised below. If the screen offers none
    // with alpha, the window keeps the default one. Marking it app-paintable stops GTK from
    // filling the background itself.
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
    // The main view is the overlay's base child and fills the window; create_webview adds further
    // views above it.
    gtk_container_add(GTK_CONTAINER(entry.overlay), GTK_WIDGET(entry.view));
    gtk_container_add(GTK_CONTAINER(window), entry.overlay);
    // First, so that the engine starts its web process while the window is set up and realised;
    // its load events come through the loop, after this window is registered below.
    webkit_web_view_load_uri(entry.view, model.url.c_str());

    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
    int width = std::max(1, static_cast<int>(std::lround(config.inner_size.width)));
    int height = std::max(1, static_cast<int>(std::lround(config.inner_size.height)));
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(entry.view), width, height);
    apply_min_size(entry, model);
    // A centred window also takes its coordinates from model.position; nothing is computed here.
    // With neither option set, the placement is left to the window manager.
    if (config.position || config.center) {
        gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(model.position.x)),
                        static_cast<int>(std::lround(model.position.y)));
    }
    // Seeds the cache the handlers compare with: a first configure event that confirms 800x600 for
    // a window asked to be 800x600 raises no Resized.
    entry.size = config.inner_size;
    entry.position = model.position;
    connect_window(window);
    m_menus.attach(WindowParts{window, entry.overlay});
    // Realised while hidden, so that monitor and scale queries answer before the first show.
    gtk_widget_show_all(entry.overlay);
    gtk_widget_realize(window);
    // The starting value for on_scale, which reports only a departure from it.
    entry.scale = gtk_widget_get_scale_factor(window);
    // Centring before the first showing needs the frame the window manager will add.
    if (config.decorations)
        if (auto extents = frame_extents::request(window, FRAME_EXTENTS_WAIT)) {
            // Stores the sum of opposite borders, not each border: left 1, right 1, top 30 and
            // bottom 1 give 2x31. Keeping it in the entry stops report_frame from announcing the
            // same frame again. Without an answer the frame is reported later, from the first
            // event that shows one.
            entry.frame = Size{static_cast<double>(extents->left + extents->right),
                               static_cast<double>(extents->top + extents->bottom)};
            m_shared.host->os_frame_size(config.label, entry.frame);
        }

    // The last field marks a view as a child. False here keeps destroy_webview from removing the
    // main view from under its window.
    m_views[config.label] = ViewEntry{entry.view, config.label, false};
    // The map receives a copy, so each field of the entry has to be filled in before this point.
    m_windows[config.label] = entry;
    if (model.visible) {
        gtk_widget_show(window);
        if (model.focused) gtk_window_present(GTK_WINDOW(window));
    }
    return {};
}

// The model already holds the new values; `change` says which one to carry over, and the rest of
// the model is not applied. An unknown label is an error, unlike in destroy_window.
Result<void> Windows::update_window(const WindowModel& model, WindowChange change) {
    auto it = m_windows.find(model.config.label);
    if (it == m_windows.end()) return fail("window `" + model.config.label + "` not found");
    auto& entry = it->second;
    auto* window = GTK_WINDOW(entry.window);
    const auto& config = model.config;
    switch (change) {
        case WindowChange::Shown:
            gtk_widget_show(entry.window);
            // Has to follow the show, since the stored move is meant for a window that is already
            // visible.
            apply_pending_move(entry);
            break;
        case WindowChange::Hidden: gtk_widget_hide(entry.window); break;
        case WindowChange::Focused:
            // Focusing a hidden window also shows it, so it needs the same pending move as Shown.
            gtk_widget_show(entry.window);
            apply_pending_move(entry);
            gtk_window_present(window);
            break;
        case WindowChange::Title: gtk_window_set_title(window, config.title.c_str()); break;
        case WindowChange::Size: apply_size(entry, config.inner_size); break;
        case WindowChange::MinSize: apply_min_size(entry, model); break;
        case WindowChange::Position:
            // For a hidden window the move is both made now and remembered, to be repeated after
            // the next showing.
            if (!gtk_widget_get_visible(entry.window)) entry.move_when_shown = model.position;
            gtk_window_move(window, static_cast<int>(std::lround(model.position.x)),
                            static_cast<int>(std::lround(model.position.y)));
            break;  // the configure event reports the move, as it reports a move by the user
        case WindowChange::AlwaysOnTop: gtk_window_set_keep_above(window, config.always_on_top); break;
        case WindowChange::Decorations: gtk_window_set_decorated(window, config.decorations); break;
        case WindowChange::Resizable:
            // apply_size reads this flag on later size changes.
            entry.resizable = config.resizable;
            gtk_window_set_resizable(window, config.resizable);
            // A fixed window holds its size through a size request on the view. That request also
            // acts as a minimum, so unless it is cleared the user could not make the window
            // smaller. The value -1 means no request.
            if (config.resizable) gtk_widget_set_size_request(GTK_WIDGET(entry.view), -1, -1);
            break;
        // Loads even when the view is already at this URL, unlike update_webview.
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

// An unknown label is ignored, so destroying twice does no harm.
void Windows::destroy_window(const std::string& label) {
    auto it = m_windows.find(label);
    if (it == m_windows.end()) return;
    // Taken out first, because the iterator is no longer valid once the entry is erased.
    GtkWidget* window = it->second.window;
    forget_views_of(label);
    m_windows.erase(it);  // before the destroy signal: ours raises no Destroyed of its own
    gtk_widget_destroy(window);
}

// Adds a view above the main one in an existing window. The window must be registered and the
// label unused by any view, main views included.
Result<void> Windows::create_webview(const WebviewModel& model) {
    auto it = m_windows.find(model.window);
    if (it == m_windows.end()) return fail("window `" + model.window + "` not found");
    if (m_views.count(model.label)) return fail("a webview with the label `" + model.label + "` already exists");
    WebKitWebView* view = make_view(model.label, model.window, model.user_agent, false);
    GtkWidget* widget = GTK_WIDGET(view);
    // Aligned to the start on both axes, the view's margins act as its x and y from the overlay's
    // top-left corner, and the size request as its size. A position of (10.4, 20.6) gives margins
    // of 10 and 21.
    gtk_widget_set_halign(widget, GTK_ALIGN_START);
    gtk_widget_set_valign(widget, GTK_ALIGN_START);
    gtk_widget_set_margin_start(widget, static_cast<int>(std::lround(model.position.x)));
    gtk_widget_set_margin_top(widget, static_cast<int>(std::lround(model.position.y)));
    gtk_widget_set_size_request(widget, static_cast<int>(std::lround(model.size.width)),
                                static_cast<int>(std::lround(model.size.height)));
    gtk_overlay_add_overlay(GTK_OVERLAY(it->second.overlay), widget);
    gtk_widget_show(widget);
    // Registered before the load begins, so that on_load finds the view. True marks it as a child,
    // which destroy_webview may remove.
    m_views[model.label] = ViewEntry{view, model.window, true};
    webkit_web_view_load_uri(view, model.url.c_str());
    return {};
}

// Takes no kind of change: position, size, user agent and URL are all applied from the model on
// each call.
Result<void> Windows::update_webview(const WebviewModel& model) {
    auto it = m_views.find(model.label);
    if (it == m_views.end()) return fail("webview `" + model.label + "` not found");
    GtkWidget* widget = GTK_WIDGET(it->second.view);
    gtk_widget_set_margin_start(widget, static_cast<int>(std::lround(model.position.x)));
    gtk_widget_set_margin_top(widget, static_cast<int>(std::lround(model.position.y)));
    gtk_widget_set_size_request(widget, static_cast<int>(std::lround(model.size.width)),
                                static_cast<int>(std::lround(model.size.height)));
    WebKitSettings* settings = webkit_web_view_get_settings(it->second.view);
    // An empty user agent leaves the one set earlier in place; it does not go back to the engine's
    // default.
    if (!model.user_agent.empty()) webkit_settings_set_user_agent(settings, model.user_agent.c_str());
    const char* current = webkit_web_view_get_uri(it->second.view);
    // A view already at the model's URL is not loaded again, so moving or resizing it keeps the
    // page's state. The current URI is null before anything was loaded.
    if (!current || model.url != current) webkit_web_view_load_uri(it->second.view, model.url.c_str());
    return {};
}

void Windows::destroy_webview(const std::string& label) {
    auto it = m_views.find(label);
    // A window's main view is left alone here; it goes only with its window.
    if (it == m_views.end() || !it->second.child) return;
    GtkWidget* widget = GTK_WIDGET(it->second.view);
    m_views.erase(it);
    gtk_widget_destroy(widget);
}

// Rounds the two lower corners of the page by a style sheet, with a clear view background so that
// what lies behind shows through where the page is cut away.
void Windows::clip_bottom_corners(const std::string& label, double radius) {
    auto it = m_views.find(label);
    if (it == m_views.end()) return;
    WebKitWebView* view = it->second.view;
    GdkRGBA clear = transparent_rgba();
    webkit_web_view_set_background_color(view, &clear);
    char px[G_ASCII_DTOSTR_BUF_SIZE];
    // Written with a point in every locale: a decimal comma, as in 12,5px, would make the CSS
    // invalid. A negative, infinite or NaN radius becomes 0, which gives square corners.
    g_ascii_dtostr(px, sizeof px, radius > 0 && std::isfinite(radius) ? radius : 0);
    std::string css = std::string("html{border-radius:0 0 ") + px + "px " + px +
                      "px;overflow:hidden;clip-path:inset(0 round 0 0 " + px + "px " + px + "px);}";
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    // Only the top frame is styled, so embedded frames keep their corners. The null lists put no
    // limit on which pages it applies to, so it survives navigation.
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    // The new sheet replaces the one from an earlier call instead of adding to it. This clears
    // every style sheet on the view's content manager, so one added there by other code would be
    // lost too.
    webkit_user_content_manager_remove_all_style_sheets(content);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
}

// ---- what the window manager reports ----

gboolean Windows::on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<Windows*>(data);
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    // The core decides: when nobody prevents the close it destroys the window through us.
    self->m_shared.host->os_window_event(label_of(window), event);
    // TRUE stops GTK's default handling, which would destroy the window whatever the core decided.
    return TRUE;
}

void Windows::on_destroy(GtkWidget* window, gpointer data) {
    auto* self = static_cast<Windows*>(data);
    auto label = label_of(window);
    auto it = self->m_windows.find(label);
    // Comparing the widget as well as the label protects a newer window registered under the same
    // label from losing its entry to the old one's signal.
    if (it == self->m_windows.end() || it->second.window != window) return;  // destroyed by us
    self->forget_views_of(label);
    // Removed before the event goes out, so a listener that asks about this label no longer finds
    // the window.
    self->m_windows.erase(it);
    WindowEvent event;
    event.kind = WindowEvent::Kind::Destroyed;
    self->m_shared.host->os_window_event(label, event);
}

gboolean Windows::on_configure(GtkWidget* window, GdkEventConfigure* configure, gpointer data) {
    auto* self = static_cast<Windows*>(data);
    auto label = label_of(window);
    auto it = self->m_windows.find(label);
    if (it == self->m_windows.end()) return FALSE;
    self->report_frame(window, label);
    // Reporting the frame can call into the host, so the entry is looked up afresh instead of
    // relying on the earlier iterator.
    it = self->m_windows.find(label);
    if (it == self->m_windows.end()) return FALSE;
    auto& entry = it->second;
    Size size{static_cast<double>(configure->width), static_cast<double>(configure->height)};
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);  // the frame's top-left
    Position position{static_cast<double>(x), static_cast<double>(y)};
    // One configure event may carry a move, a resize or both; each part is compared with the cache
    // and reported on its own. The size is the content's, without the window manager's frame.
    if (!(size == entry.size)) {
        entry.size = size;
        WindowEvent event;
        event.kind = WindowEvent::Kind::Resized;
        event.size = size;
        self->m_shared.host->os_window_event(label, event);
    }
    // While the window is hidden the cached position is left as it was, so a difference that
    // remains is reported by the first configure event after showing.
    if (!(position == entry.position) && gtk_widget_get_visible(window)) {
        entry.position = position;
        WindowEvent event;
        event.kind = WindowEvent::Kind::Moved;
        event.position = position;
        self->m_shared.host->os_window_event(label, event);
    }
    // FALSE lets GTK's own handler run next; it needs the event to lay out the window at its new
    // size.
    return FALSE;
}

gboolean Windows::on_focus(GtkWidget* window, GdkEventFocus* focus, gpointer data) {
    auto* self = static_cast<Windows*>(data);
    auto label = label_of(window);
    auto it = self->m_windows.find(label);
    if (it == self->m_windows.end()) return FALSE;
    bool in = focus->in != 0;
    // Only a real change goes to the host, not a repeated focus-in or focus-out.
    if (it->second.focused == in) return FALSE;
    it->second.focused = in;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Focused;
    event.focused = in;
    self->m_shared.host->os_window_event(label, event);
    return FALSE;
}

gboolean Windows::on_state(GtkWidget* window, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Windows*>(data);
    auto label = label_of(window);
    if (!self->m_windows.count(label)) return FALSE;
    // A hidden window is withdrawn: the window manager forgets its states, GDK keeps them for
    // the next showing, and so does the model.
    const GdkWindowState state = event->new_window_state;
    if (state & GDK_WINDOW_STATE_WITHDRAWN) return FALSE;
    self->report_frame(window, label);
    // The full set of states goes out each time, not just the one that changed. A maximised window
    // that is then minimised reports both as true.
    WindowStates states;
    states.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    states.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    states.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    self->m_shared.host->os_window_state(label, states);
    return FALSE;
}

// The frame's extra size, from the frame extents the window manager publishes; reported before
// the resize or state change that came with it, so listeners read the new outer size.
void Windows::report_frame(GtkWidget* window, const std::string& label) {
    auto it = m_windows.find(label);
    GdkWindow* gdk = gtk_widget_get_window(window);
    // An unmapped window has no frame worth measuring, and reporting it as 0x0 would overwrite the
    // last known one.
    if (it == m_windows.end() || !gdk || !gtk_widget_get_mapped(window)) return;
    GdkRectangle extents{};
    gdk_window_get_frame_extents(gdk, &extents);
    // Total extra width and height: an outer 802x631 around an 800x600 content gives 2x31. The
    // lower bound of 0 keeps a passing mismatch between the two readings from giving a negative
    // frame.
    Size frame{static_cast<double>(std::max(0, extents.width - gdk_window_get_width(gdk))),
               static_cast<double>(std::max(0, extents.height - gdk_window_get_height(gdk)))};
    if (frame == it->second.frame) return;
    it->second.frame = frame;
    m_shared.host->os_frame_size(label, frame);
}

void Windows::on_scale(GObject* window, GParamSpec*, gpointer data) {
    auto* self = static_cast<Windows*>(data);
    auto label = label_of(window);
    auto it = self->m_windows.find(label);
    if (it == self->m_windows.end()) return;
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    // The notification can come without a new value, so it is checked against the cached scale.
    if (scale == it->second.scale) return;
    it->second.scale = scale;
    WindowEvent event;
    event.kind = WindowEvent::Kind::ScaleFactorChanged;
    event.scale_factor = scale;
    self->m_shared.host->os_window_event(label, event);
}

// ---- what the engine reports ----

void Windows::on_load(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
    auto* self = static_cast<Windows*>(data);
    // Redirects and commits are left out. A failed load also ends in WEBKIT_LOAD_FINISHED, so
    // Finished does not mean that the page arrived.
    if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
    auto label = label_of(view);
    auto it = self->m_views.find(label);
    if (it == self->m_views.end()) return;
    const char* uri = webkit_web_view_get_uri(view);
    PageLoad page;
    page.kind = load == WEBKIT_LOAD_STARTED ? PageLoad::Kind::Started : PageLoad::Kind::Finished;
    page.url = uri ? uri : "";
    self->m_shared.host->os_page_load(label, std::move(page));
    // Runs once, for the first load to finish in any registered view. The callback is taken out
    // and cleared before the call, so a load event raised during it cannot start it again.
    if (load == WEBKIT_LOAD_FINISHED && self->m_shared.first_page_loaded)
        std::exchange(self->m_shared.first_page_loaded, nullptr)();
}

gboolean Windows::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                     gpointer data) {
    // TRUE tells WebKit the menu was dealt with, so none appears; FALSE lets it show its own.
    return (static_cast<Windows*>(data)->m_shared.blocked & BLOCK_CONTEXT_MENU) ? TRUE : FALSE;
}

gboolean Windows::on_print(WebKitWebView*, WebKitPrintOperation*, gpointer data) {
    // TRUE suppresses WebKit's print dialog in the same way.
    return (static_cast<Windows*>(data)->m_shared.blocked & BLOCK_PRINT) ? TRUE : FALSE;
}

// ---- edit and window actions of predefined items ----

void Windows::predefined_action(PredefinedKind kind, const std::string& focused_window) {
    // Window actions are carried out in the switch and return there; editing kinds only pick a
    // command name, which is sent at the end to the window's main view, not to a child view. With
    // no such window nothing happens.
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
            // One menu item serves both directions, so the current state decides which call is
            // made.
            if (gtk_window_is_maximized(GTK_WINDOW(entry.window)))
                gtk_window_unmaximize(GTK_WINDOW(entry.window));
            else
                gtk_window_maximize(GTK_WINDOW(entry.window));
            return;
        case PredefinedKind::Fullscreen: {
            GdkWindow* gdk = gtk_widget_get_window(entry.window);
            // The state is read from the GdkWindow; a window without one counts as not fullscreen
            // and is asked to become so.
            bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
            if (full)
                gtk_window_unfullscreen(GTK_WINDOW(entry.window));
            else
                gtk_window_fullscreen(GTK_WINDOW(entry.window));
            return;
        }
        // Other kinds leave here, so the editing command below is never null.
        default: return;
    }
    webkit_web_view_execute_editing_command(entry.view, editing);
}

}  // namespace orvia::shell::gtk
