#pragma once
// Tray icons through AppIndicator: the icon as a PNG file in a theme folder, the menu from Menus.
// Icons are held back until release(): registering with the tray host and, where there is none,
// the fallback icon's look-up in the icon theme are work the first window need not wait for.

#include "platform/shell/gtk/gtk_shared.hpp"
#include "platform/shell/gtk/menus.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvia::shell::gtk {

class Trays {
public:
    explicit Trays(Menus& menus) : m_menus(menus) {}

    void update_tray(const TrayModel& tray);
    void remove_tray(const std::string& id);
    // Makes the icons held back so far, in the order they first came; from then on every change
    // is made at once. A second call does nothing.
    void release();

private:
    void apply(const TrayModel& tray);

    struct TrayEntry {
        AppIndicator* indicator = nullptr;
        GtkWidget* menu = nullptr;
        std::optional<Image> icon;
        std::string icon_path;
        OwnedItems items;  // behind the menu's widgets
    };

    Menus& m_menus;
    std::map<std::string, TrayEntry, std::less<>> m_trays;
    bool m_released = false;
    std::vector<TrayModel> m_held;  // the latest model of each icon, in first-come order
    bool m_host_asked = false;      // whether a tray host is present, asked with the first icon
};

}  // namespace orvia::shell::gtk
