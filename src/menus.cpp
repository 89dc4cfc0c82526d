/*
 * Builds the tray icon with its menu and edits the application menu that already exists, both with
 * labels in the current menu locale. The two functions share no state and neither needs the other
 * to run first. An error passes straight to the caller through ORVIA_TRY, so the edits made before
 * a failed step stay in the menu.
 */
#include "src/menus.hpp"

#include "plugins/trayv2/lib.hpp"

namespace orvia_lib {

using trayv2::MenuId;

Result<void> create_tray(const shell::AppHandle& app, const std::optional<context::Image>& icon) {
    const auto locale = trayv2::current_menu_locale(app);
    auto menu = ORVIA_TRY(trayv2::build_tray_menu(app, locale));

    shell::TrayIconConfig config;
    config.id = trayv2::TRAY_ID;
    if (icon) config.icon = shell::Image{icon->width, icon->height, {icon->rgba.begin(), icon->rgba.end()}};
    config.icon_as_template = true;
    config.tooltip = TRAY_TOOLTIP;
    config.menu = std::move(menu);
    config.show_menu_on_left_click = true;
    // No menu handler of its own: the application's menu-event hook already gets these clicks,
    // and a second handler would run every click twice.
    ORVIA_TRY(app.add_tray(std::move(config)));
    return {};
}

Result<void> customize_app_menu(const shell::AppHandle& app) {
    const auto locale = trayv2::current_menu_locale(app);
    const auto& text = trayv2::labels(locale);
    auto menu = ORVIA_TRY(app.menu());
    if (!menu) return {};

    // The first submenu loses its first item and gets four new ones on top. The fixed positions 0
    // to 3 rely on this order of calls, since each insert pushes the older items down.
    const auto entries = menu->items();
    if (!entries.empty() && entries[0].kind() == shell::MenuItemKind::Submenu) {
        auto app_submenu = entries[0];
        static_cast<void>(app_submenu.remove_at(0));
        ORVIA_TRY(app_submenu.insert(trayv2::make_tray_menu_item(MenuId::MenuAbout, text.about), 0));
        ORVIA_TRY(app_submenu.insert(trayv2::make_tray_menu_item(MenuId::MenuCheckUpdate, text.check_update), 1));
        ORVIA_TRY(app_submenu.insert(shell::MenuItem::separator(), 2));
        ORVIA_TRY(app_submenu.insert(
            trayv2::make_tray_menu_item(MenuId::MenuSettings, text.settings, trayv2::SETTINGS_ACCELERATOR), 3));
        ORVIA_TRY(trayv2::relabel_predefined_app_menu_items(app_submenu, locale));
    }
    // Only the inside of the first entry has changed so far, so index 1 of the earlier list is
    // still the second top-level entry.
    if (entries.size() >= 2) ORVIA_TRY(menu->remove(entries[1]));

    // Read again because the removal may have taken the last entry: from [A, B] only A is left,
    // and the website item then goes to the end of A.
    const auto now = menu->items();
    if (!now.empty() && now.back().kind() == shell::MenuItemKind::Submenu) {
        auto last = now.back();
        ORVIA_TRY(last.append(shell::MenuItem::separator()));
        ORVIA_TRY(last.append(trayv2::make_tray_menu_item(MenuId::MenuWebsite, text.website)));
    }
    return {};
}

}  // namespace orvia_lib
