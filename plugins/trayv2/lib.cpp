/*
 * Keeps the menu locale and turns it into menu texts. The locale lives in a LocaleState that
 * init() registers at setup; reading takes its lock shared, writing takes it exclusively. Enum
 * values index constant tables of ids and labels, from which the tray menu is built. A change goes
 * through set_locale, which stores the value, then replaces the tray menu and relabels the
 * application menu in place. The commands and the click routing share the set and event keys
 * behind declared().
 */
#include "plugins/trayv2/lib.hpp"

#include "plugins/trayv2/ext.hpp"

#include "libs/log-setup/log.hpp"

#include <algorithm>

namespace orvia::trayv2 {

namespace {

constexpr std::array<std::string_view, 4> DEBUG{"En", "Zh", "Tw", "Ja"};

// Indexed by MenuId, so the order must match the enum: TrayQuit is 3 and yields "orvia_tray_quit".
// Building an item and routing its click both read this table, which keeps the two in step.
constexpr std::array<std::string_view, 8> IDS{
    "orvia_tray_about",    "orvia_tray_open", "orvia_tray_check_update", "orvia_tray_quit",
    "orvia_menu_settings", "orvia_menu_about", "orvia_menu_check_update", "orvia_menu_website",
};

// One row per SupportedLocale in enum order, each filled by position in the field order of
// MenuLabels. Two swapped strings would still compile and only show as a wrong label.
constexpr std::array<MenuLabels, 4> LABELS{{
    {"Open Talvoro", "Settings...", "Check for Updates...", "About Talvoro", "Hide Talvoro", "Quit",
     "Quit Talvoro", "Official Website"},
    {"打开 Talvoro", "设置...", "检查更新...", "关于 Talvoro", "隐藏 Talvoro", "退出", "退出 Talvoro",
     "官方网站"},
    {"開啟 Talvoro", "設定...", "檢查更新...", "關於 Talvoro", "隱藏 Talvoro", "結束", "結束 Talvoro",
     "官方網站"},
    {"Talvoro を開く", "設定...", "アップデートを確認...", "Talvoro について", "Talvoro を隠す", "終了",
     "Talvoro を終了", "公式サイト"},
}};

// Relabelling recognises an entry by its present text, so the hide label of each locale in LABELS
// has to be listed here. After a switch to Zh the entry reads "隐藏 Talvoro"; a later switch to Ja
// finds it only because that text is in the list.
constexpr std::array<std::string_view, 9> HIDE_TEXTS{
    "Hide", "Hide Orvia", "Hide Talvoro", "隐藏 Orvia", "隱藏 Orvia", "隐藏 Talvoro", "隱藏 Talvoro",
    "Orvia を隠す", "Talvoro を隠す",
};

// The same holds for the quit_app labels: a new one must be added here too, or the entry could be
// renamed once and not found again.
constexpr std::array<std::string_view, 12> QUIT_TEXTS{
    "Quit",         "退出",         "結束",         "終了",         "Quit Orvia",    "Quit Talvoro",
    "退出 Orvia",   "結束 Orvia",   "退出 Talvoro", "結束 Talvoro", "Orvia を終了", "Talvoro を終了",
};

struct SetLocaleArgs {
    SupportedLocale locale = SupportedLocale::En;
};
ORVIA_JSON_RECORD(SetLocaleArgs, locale)

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

std::string_view wire_name(SupportedLocale locale) { return json::wire_name_of(locale); }
std::string_view debug_name(SupportedLocale locale) { return DEBUG[static_cast<size_t>(locale)]; }

// Compares exactly, case included: "tw" gives Tw, while "TW" or an empty text gives none.
std::optional<SupportedLocale> locale_from_wire(std::string_view text) {
    for (const auto& locale : orvia_json_enum(std::type_identity<SupportedLocale>{}).values)
        if (locale.wire == text) return locale.value;
    return std::nullopt;
}

std::string_view id_string(MenuId id) { return IDS[static_cast<size_t>(id)]; }
const MenuLabels& labels(SupportedLocale locale) { return LABELS[static_cast<size_t>(locale)]; }

SupportedLocale current_menu_locale(const shell::AppHandle& app) {
    auto state = app.try_state<LocaleState>();
    if (!state) return SupportedLocale::En;
    std::shared_lock lock(state->mutex);
    return state->locale;
}

void set_locale_state(const shell::AppHandle& app, SupportedLocale locale) {
    auto state = app.try_state<LocaleState>();
    if (!state) return;
    std::unique_lock lock(state->mutex);
    state->locale = locale;
}

shell::MenuItem make_tray_menu_item(MenuId id, std::string_view label, std::optional<std::string> accelerator) {
    return shell::MenuItem::normal(std::string(id_string(id)), std::string(label), true, std::move(accelerator));
}

Result<shell::Menu> build_tray_menu(const shell::AppHandle& app, SupportedLocale locale) {
    (void)app;
    const auto& text = labels(locale);
    shell::Menu menu;
    // A failing append returns its error at once, and the partly built menu is discarded with it.
    ORVIA_TRY(menu.append(make_tray_menu_item(MenuId::TrayOpen, text.open)));
    ORVIA_TRY(menu.append(shell::MenuItem::separator()));
    ORVIA_TRY(menu.append(make_tray_menu_item(MenuId::MenuSettings, text.settings, SETTINGS_ACCELERATOR)));
    ORVIA_TRY(menu.append(make_tray_menu_item(MenuId::TrayCheckUpdate, text.check_update)));
    ORVIA_TRY(menu.append(shell::MenuItem::separator()));
    ORVIA_TRY(menu.append(make_tray_menu_item(MenuId::TrayAbout, text.about)));
    // Takes the short quit text; quit_app, which names the application, is for the predefined
    // entry in the application menu.
    ORVIA_TRY(menu.append(make_tray_menu_item(MenuId::TrayQuit, text.quit, TRAY_QUIT_ACCELERATOR)));
    return menu;
}

void relabel_app_menu_items(const shell::MenuItem& submenu, SupportedLocale locale) {
    const auto& text = labels(locale);
    const std::array<std::pair<MenuId, std::string_view>, 4> own{{
        {MenuId::MenuSettings, text.settings},
        {MenuId::MenuAbout, text.about},
        {MenuId::MenuCheckUpdate, text.check_update},
        {MenuId::MenuWebsite, text.website},
    }};
    auto children = submenu.items();
    for (const auto& [id, label] : own) {
        auto found = std::find_if(children.begin(), children.end(),
                                  [&](const shell::MenuItem& child) { return child.id() == id_string(id); });
        // A miss is normal, since set_locale passes every submenu and an id need not be in each.
        // An item that has the id but is of another kind keeps its text.
        if (found != children.end() && found->kind() == shell::MenuItemKind::Normal) found->set_text(std::string(label));
    }
}

Result<void> relabel_predefined_app_menu_items(const shell::MenuItem& submenu, SupportedLocale locale) {
    const auto& text = labels(locale);
    for (auto child : submenu.items()) {
        if (child.kind() != shell::MenuItemKind::Predefined) continue;
        std::string current = child.text();
        // Menu texts can mark a mnemonic with "&": "&Quit Orvia" becomes "Quit Orvia", which the
        // exact comparison then finds. Only this copy is stripped, so an entry that matches
        // neither list keeps its text unchanged.
        current.erase(std::remove(current.begin(), current.end(), '&'), current.end());
        if (is_hide_app_menu_text(current))
            child.set_text(std::string(text.hide));
        else if (is_quit_app_menu_text(current))
            child.set_text(std::string(text.quit_app));
    }
    return {};
}

bool is_hide_app_menu_text(std::string_view text) { return contains(HIDE_TEXTS, text); }
bool is_quit_app_menu_text(std::string_view text) { return contains(QUIT_TEXTS, text); }

Result<void> set_locale(const shell::AppHandle& app, SupportedLocale locale) {
    ORVIA_INFO("trayv2", "[Tray] Updating the tray locale: {}", debug_name(locale));
    // Stored before the menus are touched: if a later step fails, the caller gets its error
    // although get_locale already answers the new locale.
    set_locale_state(app, locale);

    // A missing tray is no error, and neither is a missing application menu below; the locale is
    // then just stored for later use.
    if (auto tray = ORVIA_TRY(app.tray_by_id(TRAY_ID))) {
        auto menu = ORVIA_TRY(build_tray_menu(app, locale));
        ORVIA_TRY(tray->set_menu(std::move(menu)));
    }

    if (auto menu = ORVIA_TRY(app.menu())) {
        const auto entries = menu->items();
        for (size_t index = 0; index < entries.size(); ++index) {
            if (entries[index].kind() != shell::MenuItemKind::Submenu) continue;
            relabel_app_menu_items(entries[index], locale);
            // Predefined entries are looked for only in the first top-level entry. The index
            // counts entries of every kind, so if something other than a submenu stands first, no
            // predefined entry is relabelled.
            if (index == 0) ORVIA_TRY(relabel_predefined_app_menu_items(entries[index], locale));
        }
    }
    return {};
}

namespace {

shell::CommandSet build_command_set() {
    shell::CommandSet commands(PLUGIN_NAME);
    commands.add(shell::inline_command<shell::NoArgs>(
        "ping", "Answers \"trayv2 pong\".",
        [](shell::AppHandle&, const shell::NoArgs&) -> Result<std::string> { return std::string("trayv2 pong"); }));
    commands.add(shell::inline_command<SetLocaleArgs>(
        "set_locale", "Changes the menu locale and relabels the tray and application menus.",
        [](shell::AppHandle& app, const SetLocaleArgs& args) { return set_locale(app, args.locale); }));
    commands.add(shell::inline_command<shell::NoArgs>(
        "get_locale", "The menu locale.",
        [](shell::AppHandle& app, const shell::NoArgs&) -> Result<SupportedLocale> {
            return current_menu_locale(app);
        }));
    return commands;
}

// The menu items' requests to the interface, emitted under their names as they stand.
const shell::DeclaredSet<TrayEvents>& declared() {
    // The event keys fill TrayEvents by position and all have one type, so their order must follow
    // the struct's fields; a swap would compile and send clicks out under the wrong event name.
    return shell::declared_once<TrayEvents>(build_command_set, [](shell::CommandSet& set) {
        return TrayEvents{
            set.event<std::nullptr_t>(SHOW_ABOUT_EVENT, "The user chose About in a menu.", false),
            set.event<std::nullptr_t>(OPEN_SETTINGS_EVENT, "The user chose Settings in a menu.", false),
            set.event<std::nullptr_t>(CHECK_UPDATE_EVENT, "The user chose Check for Updates in a menu.", false),
            set.event<std::nullptr_t>(shell::APP_REQUEST_EXIT_EVENT, "The user chose Quit in the tray.", false),
        };
    });
}

}  // namespace

const shell::CommandSet& command_set() { return declared().set; }
const TrayEvents& tray_events() { return declared().events; }

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder(PLUGIN_NAME)
        .setup([](shell::AppHandle& app) -> Result<void> {
            app.manage(std::make_shared<LocaleState>());
            return {};
        })
        .commands(command_set().table())
        .build();
}

}  // namespace orvia::trayv2

namespace orvia::json {

namespace {

// "expected one of `en`, `zh`, `tw`, `ja`"
std::string expected_variants() {
    std::string text = "expected one of ";
    const auto values = orvia_json_enum(std::type_identity<trayv2::SupportedLocale>{}).values;
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", `" : "`") + std::string(values[i].wire) + "`";
    return text;
}

}  // namespace

// An object counts only with exactly one key whose value is null; {"tw": 1} or an object with two
// keys is a type error. A well-formed but unlisted name gives the "unknown variant" error instead,
// and out is written only on success.
Result<void> ValueReader<trayv2::SupportedLocale>::read(const nlohmann::json& value, trayv2::SupportedLocale& out,
                                                       ReadContext&) {
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        name = value.begin().key();
    } else {
        return fail(invalid_type(value, expected()));
    }
    auto locale = trayv2::locale_from_wire(name);
    if (!locale) return fail("unknown variant `" + name + "`, " + expected_variants());
    out = *locale;
    return {};
}

}  // namespace orvia::json
