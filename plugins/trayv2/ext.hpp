#pragma once
// Routing of clicked menu items: showing the main window, the interface's menu events, the
// tray's quit request and the web site of the current menu locale.

#include "platform/shell/app.hpp"
#include "plugins/trayv2/lib.hpp"

#include <string>
#include <string_view>

namespace orvia::trayv2 {

inline constexpr const char* SHOW_ABOUT_EVENT = "menu:show-about";
inline constexpr const char* OPEN_SETTINGS_EVENT = "menu:open-settings";
inline constexpr const char* CHECK_UPDATE_EVENT = "menu:check-update";

// The web site's address for a locale: the base address, then "", "/zh", "/tw" or "/ja".
std::string website_url(SupportedLocale locale);

// Infallible: failures to show, emit or launch are dropped.
void handle_menu_event(const shell::AppHandle& app, std::string_view id);
void forward_menu_event(shell::AppHandle& app, const shell::MenuEvent& event);

}  // namespace orvia::trayv2
