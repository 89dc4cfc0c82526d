#pragma once
// The application menu (a bar on every window, with accelerators working in each) and the menus
// of trays. A click reaches the host as os_menu_click.

#include "platform/shell/gtk/gtk_shared.hpp"
#include "platform/shell/gtk/windows.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvia::shell::gtk {

// Menu items behind GTK widgets and accelerator closures; kept until the menu is rebuilt.
using OwnedItems = std::vector<std::unique_ptr<MenuItem>>;

class Menus {
public:
    explicit Menus(Shared& shared) : m_shared(shared) {}
    ~Menus();
    Menus(const Menus&) = delete;
    Menus& operator=(const Menus&) = delete;

    // Where set_app_menu finds the windows to give the new menu to.
    void windows_from(std::function<std::vector<WindowParts>()> windows) { m_windows = std::move(windows); }
    // A new window gets the menu bar and the accelerators.
    void attach(const WindowParts& window);
    // Applied at the loop's next turn, once for a run of changes: editing a menu item by item
    // would otherwise rebuild every window's bar for each edit.
    void set_app_menu(const std::optional<Menu>& menu);
    // A tray's menu; the items its widgets point to go to `owned`.
    GtkWidget* build_menu(const std::vector<MenuItem>& items, std::optional<std::string> tray_id,
                          OwnedItems& owned);

private:
    void apply_app_menu(const std::vector<WindowParts>& windows);
    static gboolean apply_pending(gpointer self);
    void install_menu_bar(const WindowParts& window);
    static void on_menu_item(GtkMenuItem* item, gpointer self);
    static gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer item);

    Shared& m_shared;
    std::function<std::vector<WindowParts>()> m_windows;
    std::optional<Menu> m_app_menu;
    std::optional<std::optional<Menu>> m_pending_menu;
    guint m_pending_source = 0;
    GtkAccelGroup* m_accels = nullptr;
    OwnedItems m_app_menu_items;
};

}  // namespace orvia::shell::gtk
