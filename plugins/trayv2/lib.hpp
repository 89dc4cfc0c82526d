#pragma once
// The "trayv2" plugin: the vocabulary of the application's own menu items (ids and labels in
// four menu locales), the tray menu, the menu locale as managed state, and the commands the
// interface reads and changes that locale with. Clicks are routed in ext.hpp.
//
//   builder.plugin(orvia::trayv2::init());
//   auto menu = orvia::trayv2::build_tray_menu(app, orvia::trayv2::current_menu_locale(app));

#include "platform/base/result.hpp"
#include "platform/json/args.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/command_set.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace orvia::trayv2 {

inline constexpr const char* PLUGIN_NAME = "trayv2";
inline constexpr const char* TRAY_ID = "orvia-tray";

enum class SupportedLocale : std::uint8_t { En = 0, Zh = 1, Tw = 2, Ja = 3 };
inline auto orvia_json_enum(std::type_identity<SupportedLocale>) {
    return json::enumeration<SupportedLocale>("SupportedLocale", {{SupportedLocale::En, "en"},
                                                                  {SupportedLocale::Zh, "zh"},
                                                                  {SupportedLocale::Tw, "tw"},
                                                                  {SupportedLocale::Ja, "ja"}});
}

std::string_view wire_name(SupportedLocale locale);   // "en", "zh", "tw", "ja"
std::string_view debug_name(SupportedLocale locale);  // "En", "Zh", "Tw", "Ja"
std::optional<SupportedLocale> locale_from_wire(std::string_view text);

enum class MenuId : std::uint8_t {
    TrayAbout = 0,
    TrayOpen = 1,
    TrayCheckUpdate = 2,
    TrayQuit = 3,
    MenuSettings = 4,
    MenuAbout = 5,
    MenuCheckUpdate = 6,
    MenuWebsite = 7,
};
std::string_view id_string(MenuId id);  // "orvia_tray_about", ...

struct MenuLabels {
    std::string_view open;
    std::string_view settings;
    std::string_view check_update;
    std::string_view about;
    std::string_view hide;
    std::string_view quit;
    std::string_view quit_app;
    std::string_view website;
};
const MenuLabels& labels(SupportedLocale locale);

inline constexpr const char* SETTINGS_ACCELERATOR = "CmdOrCtrl+,";
inline constexpr const char* TRAY_QUIT_ACCELERATOR = "cmd+q";

// The plugin's managed state; not saved anywhere.
struct LocaleState {
    mutable std::shared_mutex mutex;
    SupportedLocale locale = SupportedLocale::En;
};

std::unique_ptr<shell::Plugin> init();

// The commands ping, set_locale and get_locale and the menu events of ext.hpp, declared once
// (platform/shell/command_set.hpp).
const shell::CommandSet& command_set();
inline const shell::PluginCatalogue& catalogue() { return command_set().catalogue(); }

// The keys the menu items' requests are emitted through (payload null).
struct TrayEvents {
    shell::EventKey<std::nullptr_t> show_about;
    shell::EventKey<std::nullptr_t> open_settings;
    shell::EventKey<std::nullptr_t> check_update;
    shell::EventKey<std::nullptr_t> request_exit;
};
const TrayEvents& tray_events();

// En when the state is not registered.
SupportedLocale current_menu_locale(const shell::AppHandle& app);
// Does nothing when the state is not registered.
void set_locale_state(const shell::AppHandle& app, SupportedLocale locale);

shell::MenuItem make_tray_menu_item(MenuId id, std::string_view label,
                                    std::optional<std::string> accelerator = std::nullopt);
[[nodiscard]] Result<shell::Menu> build_tray_menu(const shell::AppHandle& app, SupportedLocale locale);

// The own items (settings, about, check for updates, web site) among the direct children.
void relabel_app_menu_items(const shell::MenuItem& submenu, SupportedLocale locale);
// Predefined Hide and Quit entries among the direct children, recognised after removing "&".
[[nodiscard]] Result<void> relabel_predefined_app_menu_items(const shell::MenuItem& submenu, SupportedLocale locale);
bool is_hide_app_menu_text(std::string_view text);
bool is_quit_app_menu_text(std::string_view text);

// The command bodies, for the invoke handler.
[[nodiscard]] Result<void> set_locale(const shell::AppHandle& app, SupportedLocale locale);

}  // namespace orvia::trayv2

namespace orvia::json {

// "en", "zh", "tw", "ja", or the tagged form {"tw": null}.
template <>
struct ValueReader<trayv2::SupportedLocale> {
    static std::string expected() { return "enum SupportedLocale"; }
    static Result<void> read(const nlohmann::json& value, trayv2::SupportedLocale& out, ReadContext& context);
};

}  // namespace orvia::json
