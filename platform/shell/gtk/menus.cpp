/*
 * Brings the application menu to the windows and passes menu clicks to the host. A new menu is
 * first stored and then applied from an idle callback, which rebuilds the bar of each listed
 * window and one accelerator group they share; a window attached later gets the same group and a
 * bar of its own. Bar items and accelerators end in the same host call, as do the items of
 * separately built menus, which may carry a tray id.
 */
#include "platform/shell/gtk/menus.hpp"

#include "platform/shell/gtk/gtk_keys.hpp"
#include "platform/shell/gtk/menu_bar.hpp"

namespace orvia::shell::gtk {

Menus::~Menus() {
    // The queued callback holds this object's address and must not run after it is gone.
    if (m_pending_source) g_source_remove(m_pending_source);
    if (m_accels) g_object_unref(m_accels);
}

gboolean Menus::on_accelerator(GtkAccelGroup* group, GObject*, guint, GdkModifierType, gpointer item) {
    auto* self = static_cast<Menus*>(g_object_get_data(G_OBJECT(group), "orvia-backend"));
    if (self) self->m_shared.host->os_menu_click(*static_cast<MenuItem*>(item), std::nullopt);
    return TRUE;
}

void Menus::attach(const WindowParts& window) {
    if (m_accels) gtk_window_add_accel_group(GTK_WINDOW(window.window), m_accels);
    install_menu_bar(window);
}

void Menus::install_menu_bar(const WindowParts& entry) {
    // Without a menu the null bar only removes the one installed before.
    GtkWidget* bar = m_app_menu ? menu_bar::build(m_app_menu->items(), G_CALLBACK(on_menu_item), this) : nullptr;
    menu_bar::attach(entry.window, entry.overlay, bar);
}

void Menus::set_app_menu(const std::optional<Menu>& menu) {
    // Calls made before the callback runs overwrite each other, so one rebuild applies the last
    // menu.
    m_pending_menu = menu;
    // Ahead of the input events of the same turn, so that a key press meets the new accelerators.
    if (!m_pending_source) m_pending_source = g_idle_add_full(G_PRIORITY_HIGH, apply_pending, this, nullptr);
}

gboolean Menus::apply_pending(gpointer data) {
    auto* self = static_cast<Menus*>(data);
    // Cleared first, as this source ends on return: a menu set during the rebuild queues a new
    // one, and the destructor does not remove a dead one.
    self->m_pending_source = 0;
    if (self->m_pending_menu) {
        self->m_app_menu = std::move(*self->m_pending_menu);
        self->m_pending_menu.reset();
        self->apply_app_menu(self->m_windows ? self->m_windows() : std::vector<WindowParts>{});
    }
    return G_SOURCE_REMOVE;
}

void Menus::apply_app_menu(const std::vector<WindowParts>& windows) {
    // Linux has no global menu bar: each window has the menu as a bar of its own (hidden until
    // Alt), and the accelerators work in every window.
    if (m_accels) {
        // The group leaves the windows before the items are cleared below, because its closures
        // point at those items.
        for (const auto& entry : windows) gtk_window_remove_accel_group(GTK_WINDOW(entry.window), m_accels);
        g_object_unref(m_accels);
        m_accels = nullptr;
    }
    m_app_menu_items.clear();
    // Runs even without a menu, so that old bars go away too.
    for (const auto& entry : windows) install_menu_bar(entry);
    if (!m_app_menu) return;
    m_accels = gtk_accel_group_new();
    g_object_set_data(G_OBJECT(m_accels), "orvia-backend", this);
    // A stack in place of recursion: submenus are replaced by their children, and only entries
    // with a usable accelerator are kept.
    std::vector<MenuItem> pending = m_app_menu->items();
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
        // The closure keeps a bare pointer, so each copy has its own allocation that growth of the
        // list does not move.
        m_app_menu_items.push_back(std::make_unique<MenuItem>(item));
        GClosure* closure = g_cclosure_new(G_CALLBACK(on_accelerator), m_app_menu_items.back().get(), nullptr);
        gtk_accel_group_connect(m_accels, key->keyval, static_cast<GdkModifierType>(key->modifiers),
                                GTK_ACCEL_VISIBLE, closure);
    }
    for (const auto& entry : windows) gtk_window_add_accel_group(GTK_WINDOW(entry.window), m_accels);
}

void Menus::on_menu_item(GtkMenuItem* widget, gpointer data) {
    auto* self = static_cast<Menus*>(data);
    auto* item = static_cast<MenuItem*>(g_object_get_data(G_OBJECT(widget), "orvia-item"));
    auto* tray = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "orvia-tray"));
    if (!item) return;
    MenuItem copy = *item;  // the click may rebuild the menu and free `item`
    // Copied for the same reason: the widget owns the tray string.
    std::optional<std::string> tray_id;
    if (tray) tray_id = tray;
    self->m_shared.host->os_menu_click(copy, tray_id);
}

// Labels carry no mnemonics here, so an underscore shows as it is. The widgets point at the copies
// in owned, which have to outlive the menu's clicks; nested menus add to the same list.
GtkWidget* Menus::build_menu(const std::vector<MenuItem>& items, std::optional<std::string> tray_id,
                             OwnedItems& owned) {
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
            // Done before the handler is connected, since a changed state emits activate.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.is_checked());
        } else {
            widget = gtk_menu_item_new_with_label(item.text().c_str());
        }
        gtk_widget_set_sensitive(widget, item.is_enabled());
        if (item.kind() == MenuItemKind::Submenu) {
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.items(), tray_id, owned));
        } else if (predefined != PredefinedKind::Separator) {
            owned.push_back(std::make_unique<MenuItem>(item));
            g_object_set_data(G_OBJECT(widget), "orvia-item", owned.back().get());
            if (tray_id) g_object_set_data_full(G_OBJECT(widget), "orvia-tray", g_strdup(tray_id->c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    return menu;
}

}  // namespace orvia::shell::gtk
