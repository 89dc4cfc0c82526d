#include "platform/shell/gtk/trays.hpp"

#include "platform/shell/gtk/tray_host.hpp"
#include "platform/shell/gtk/tray_icons.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace orvia::shell::gtk {

namespace {

// AppIndicator's handler of the icon theme's "changed" signal looks for its folder in the search
// path and, when it is missing, reads past the end of the array; with the folder already there
// the loop stops at it.
void ensure_in_icon_search_path(const std::string& folder) {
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

void drop_menu(GtkWidget* menu) {
    if (!menu) return;
    gtk_widget_destroy(menu);
    g_object_unref(menu);
}

}  // namespace

void Trays::update_tray(const TrayModel& tray) {
    if (m_released) return apply(tray);
    auto held = std::find_if(m_held.begin(), m_held.end(), [&](const TrayModel& t) { return t.id == tray.id; });
    if (held != m_held.end()) *held = tray;
    else m_held.push_back(tray);
}

void Trays::release() {
    if (m_released) return;
    m_released = true;
    for (const auto& tray : std::exchange(m_held, {})) apply(tray);
}

void Trays::apply(const TrayModel& tray) {
    auto& entry = m_trays[tray.id];
    if (!entry.indicator) {
        std::string id = "app.orvia-" + tray.id;
        entry.indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!entry.indicator) {
            g_warning("tray icon `%s`: AppIndicator is not available", tray.id.c_str());
            m_trays.erase(tray.id);
            return;
        }
        if (!std::exchange(m_host_asked, true)) note_when_no_tray_host();
    }
    std::string replaced;
    if (tray.icon != entry.icon || entry.icon_path.empty()) {
        entry.icon = tray.icon;
        auto written = tray.icon ? tray_icons::write_icon(tray.id, *tray.icon) : Result<std::string>(std::string());
        if (written) replaced = std::exchange(entry.icon_path, written.value());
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
    // The host has the new name now; the old file would otherwise stay until the next start.
    if (!replaced.empty()) tray_icons::remove_icon(replaced);
    app_indicator_set_title(entry.indicator, tray.tooltip.c_str());
    app_indicator_set_label(entry.indicator, tray.title ? tray.title->c_str() : "", "");
    // AppIndicator shows nothing without a menu; an empty one keeps the icon visible.
    OwnedItems fresh;
    GtkWidget* menu = m_menus.build_menu(tray.menu ? tray.menu->items() : std::vector<MenuItem>{}, tray.id, fresh);
    // The indicator keeps a reference of its own and drops it when it is given the next menu;
    // ours keeps the old menu alive until we have destroyed it.
    g_object_ref_sink(menu);
    app_indicator_set_menu(entry.indicator, GTK_MENU(menu));
    drop_menu(entry.menu);
    entry.menu = menu;
    entry.items = std::move(fresh);
    app_indicator_set_status(entry.indicator, tray.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

void Trays::remove_tray(const std::string& id) {
    std::erase_if(m_held, [&](const TrayModel& t) { return t.id == id; });
    auto it = m_trays.find(id);
    if (it == m_trays.end()) return;
    app_indicator_set_status(it->second.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(it->second.indicator);
    drop_menu(it->second.menu);
    if (!it->second.icon_path.empty()) tray_icons::remove_icon(it->second.icon_path);
    m_trays.erase(it);
}

}  // namespace orvia::shell::gtk
