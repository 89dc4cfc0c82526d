#pragma once
// The backend's windows and webviews: a GtkWindow holding a GtkOverlay, the window's own webview
// filling it and child webviews placed over it by margins. Makes them match the core's models
// and reports what the window manager and the engine did with them.

#include "platform/shell/gtk/gtk_shared.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::shell::gtk {

class Menus;

struct ViewEntry {
    WebKitWebView* view = nullptr;
    std::string window;
    bool child = false;
};

// A window's widgets a menu bar and accelerators are attached to.
struct WindowParts {
    GtkWidget* window = nullptr;
    GtkWidget* overlay = nullptr;
};

class Windows {
public:
    // `on_new_view` sees every webview made, before its first page loads.
    Windows(Shared& shared, Menus& menus, std::function<void(WebKitWebView*)> on_new_view);

    Result<void> create_window(const WindowModel& model);
    Result<void> update_window(const WindowModel& model, WindowChange change);
    void destroy_window(const std::string& label);
    Result<void> create_webview(const WebviewModel& model);
    Result<void> update_webview(const WebviewModel& model);
    void destroy_webview(const std::string& label);
    void clip_bottom_corners(const std::string& label, double radius);
    void predefined_action(PredefinedKind kind, const std::string& focused_window);

    const ViewEntry* find_view(std::string_view label) const;
    std::vector<WindowParts> window_parts() const;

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

    WebKitWebView* make_view(const std::string& label, const std::string& window_label,
                             const std::string& user_agent, bool transparent);
    void connect_window(GtkWidget* window);
    void forget_views_of(const std::string& window_label);
    void report_frame(GtkWidget* window, const std::string& label);
    static void apply_min_size(WindowEntry& entry, const WindowModel& model);
    static void apply_pending_move(WindowEntry& entry);
    static void apply_size(WindowEntry& entry, Size size);
    static void settle_size(GtkWidget* window, int width, int height);

    static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget* window, gpointer self);
    static gboolean on_configure(GtkWidget* window, GdkEventConfigure*, gpointer self);
    static gboolean on_focus(GtkWidget* window, GdkEventFocus* event, gpointer self);
    static gboolean on_state(GtkWidget* window, GdkEventWindowState* event, gpointer self);
    static void on_scale(GObject* window, GParamSpec*, gpointer self);
    static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer self);
    static gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer self);

    Shared& m_shared;
    Menus& m_menus;
    std::function<void(WebKitWebView*)> m_on_new_view;
    std::map<std::string, WindowEntry, std::less<>> m_windows;
    std::map<std::string, ViewEntry, std::less<>> m_views;
};

}  // namespace orvia::shell::gtk
