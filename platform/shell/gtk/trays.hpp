#pragma once
// Tray icons through AppIndicator: the icon as a PNG file in a theme folder, the menu from Menus.

#include "platform/shell/gtk/gtk_shared.hpp"
#include "platform/shell/gtk/menus.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <optional>
#include <string>

namespace orvia::shell::gtk {

class Trays {
public:
    explicit Trays(Menus& menus) : m_menus(menus) {}

    void update_tray(const TrayModel& tray);
    void remove_tray(const std::string& id);

private:
    struct TrayEntry {
        AppIndicator* indicator = nullptr;
        GtkWidget* menu = nullptr;
        std::optional<Image> icon;
        std::string icon_path;
        OwnedItems items;  // behind the menu's widgets
    };

    Menus& m_menus;
    std::map<std::string, TrayEntry, std::less<>> m_trays;
};

}  // namespace orvia::shell::gtk
