/*
 * Acts on clicks in the tray and application menus. The clicked id is compared with the known menu
 * ids, and the match shows the main window, emits an event for the interface or opens the web site
 * in the current menu locale. Results are dropped, because a click has no caller to report to.
 */
#include "plugins/trayv2/ext.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/shell/plugins/opener/opener.hpp"
#include "plugins/windows/ext.hpp"

#ifndef ORVIA_WEBSITE_URL
#define ORVIA_WEBSITE_URL "https://orvia.invalid"
#endif

namespace orvia::trayv2 {

namespace {

bool show_main_window(const shell::AppHandle& app) {
    return static_cast<bool>(windows::OrviaWindow(windows::OrviaWindow::Main).show(app, std::nullopt));
}

// Emits only after the main window could be shown.
void show_then_emit(const shell::AppHandle& app, const shell::EventKey<std::nullptr_t>& event) {
    if (!show_main_window(app)) return;
    app.emit_best_effort(event, nullptr);
}

void open_website(const shell::AppHandle& app) {
    // The launcher is started detached and reaped on the runtime; a failure to start it is dropped.
    shell::opener::Opener launcher(app.runtime().executor());
    static_cast<void>(launcher.open(website_url(current_menu_locale(app))));
}

}  // namespace

std::string website_url(SupportedLocale locale) {
    // The locale's number is the index, so the order must follow SupportedLocale: Ja is 3 and
    // takes the last path.
    static constexpr std::array<std::string_view, 4> PATHS{"", "/zh", "/tw", "/ja"};
    return std::string(ORVIA_WEBSITE_URL) + std::string(PATHS[static_cast<size_t>(locale)]);
}

void handle_menu_event(const shell::AppHandle& app, std::string_view id) {
    if (id == id_string(MenuId::TrayOpen)) {
        static_cast<void>(show_main_window(app));
    } else if (id == id_string(MenuId::TrayAbout) || id == id_string(MenuId::MenuAbout)) {
        show_then_emit(app, tray_events().show_about);
    } else if (id == id_string(MenuId::MenuSettings)) {
        // The tray's Settings entry carries this id too, so one test covers both menus.
        show_then_emit(app, tray_events().open_settings);
    } else if (id == id_string(MenuId::TrayCheckUpdate) || id == id_string(MenuId::MenuCheckUpdate)) {
        show_then_emit(app, tray_events().check_update);
    } else if (id == id_string(MenuId::TrayQuit)) {
        ORVIA_INFO("trayv2::ext", "[Tray] Quit was requested from the tray; emitting app-request-exit");
        // Quitting needs no window, so the request goes out without showing one; nothing here ends
        // the process.
        app.emit_best_effort(tray_events().request_exit, nullptr);
    } else if (id == id_string(MenuId::MenuWebsite)) {
        open_website(app);
    } else {
        ORVIA_DEBUG("trayv2::ext", "[Tray] Ignoring unmanaged menu event: {}", id);
    }
}

void forward_menu_event(shell::AppHandle& app, const shell::MenuEvent& event) { handle_menu_event(app, event.id); }

}  // namespace orvia::trayv2
