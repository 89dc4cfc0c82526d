#pragma once
// The application menu (a bar on every window, with accelerators working in each) and the menus
// of trays. A click reaches the host as os_menu_click.

#include "platform/shell/gtk/gtk_shared.hpp"
#include "platform/shell/gtk/windows.hpp"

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

    // A new window gets the menu bar and the accelerators.
    void attach(const WindowParts& window);
    void set_app_menu(const std::optional<Menu>& menu, const std::vector<WindowParts>& windows);
    // A tray's menu; the items its widgets point to go to `owned`.
    GtkWidget* build_menu(const std::vector<MenuItem>& items, std::optional<std::string> tray_id,
                          OwnedItems& owned);

private:
    void install_menu_bar(const WindowParts& window);
    static void on_menu_item(GtkMenuItem* item, gpointer self);
    static gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer item);

    Shared& m_shared;
    std::optional<Menu> m_app_menu;
    GtkAccelGroup* m_accels = nullptr;
    OwnedItems m_app_menu_items;
};

}  // namespace orvia::shell::gtk
