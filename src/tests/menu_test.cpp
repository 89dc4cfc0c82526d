// The tray plugin: locales and their labels in the tray and the application menu, and the
// route of every menu item in every locale, each click handled once.

#include "src/tests/fixture.hpp"

#include "plugins/trayv2/ext.hpp"
#include "plugins/trayv2/lib.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <thread>

namespace orvia_lib::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Separators become "-", so a whole menu can be compared with one list, positions included. Other
// predefined entries keep their text.
std::vector<std::string> entry_texts(const std::vector<shell::MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items)
        out.push_back(item.predefined_kind() == shell::PredefinedKind::Separator ? "-" : item.text());
    return out;
}

class Menus : public AppFixture {
protected:
    // The environment is prepared before build() and start(), so the application runs with the
    // debug filter and the replaced launcher from its first step.
    void SetUp() override {
        AppFixture::SetUp();
        // A stand-in for the desktop's URL launcher, first on PATH: it notes each address.
        bin = home() / "bin";
        std::filesystem::create_directories(bin);
        // The script appends one line per call, so the number of lines is the number of launches
        // and the last line is the latest address.
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$@\" >> \"" << (home() / "opened").string() << "\"\n";
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        // Putting the folder first makes a lookup of xdg-open find the script before any real
        // launcher, while other programs stay reachable.
        setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
        // The last Menus test looks for a record at debug level.
        setenv("ORVIA_LOG", "debug", 1);
        build();
        start();
    }
    // Environment variables belong to the whole process, so they are put back for the tests that
    // follow.
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        unsetenv("ORVIA_LOG");
        AppFixture::TearDown();
    }
    // Before the first launch the file does not exist, and the result is then an empty list.
    std::vector<std::string> opened() {
        std::ifstream file(home() / "opened");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }
    // Goes through the command interface, as a call from the main window would. Taking raw JSON
    // lets the tests send values of the wrong type or shape as well.
    shell::CommandReply set_locale(nlohmann::json locale) {
        return driver().invoke("main", "plugin:trayv2|set_locale", {{"locale", locale}});
    }
    // A failed call returns its error message, so a comparison with the expected locale fails and
    // prints the reason.
    std::string get_locale() {
        auto reply = driver().invoke("main", "plugin:trayv2|get_locale");
        return reply ? reply->get<std::string>() : reply.error().message;
    }
    std::filesystem::path bin;
    std::string old_path;
};

TEST_F(Menus, LocaleChangesRelabelTrayAndApplicationMenu) {
    EXPECT_EQ(get_locale(), "en");
    struct Case {
        const char* locale;
        std::vector<std::string> tray;
        std::vector<std::string> app_head;  // about, check, settings, hide, quit
    };
    // The start-up locale is "en", so the table begins with another one. That way each step is a
    // real change, including the way back to English.
    const std::vector<Case> cases{
        {"tw", {"開啟 Talvoro", "-", "設定...", "檢查更新...", "-", "關於 Talvoro", "結束"},
         {"關於 Talvoro", "檢查更新...", "設定...", "隱藏 Talvoro", "結束 Talvoro"}},
        {"ja", {"Talvoro を開く", "-", "設定...", "アップデートを確認...", "-", "Talvoro について", "終了"},
         {"Talvoro について", "アップデートを確認...", "設定...", "Talvoro を隠す", "Talvoro を終了"}},
        {"en", {"Open Talvoro", "-", "Settings...", "Check for Updates...", "-", "About Talvoro", "Quit"},
         {"About Talvoro", "Check for Updates...", "Settings...", "Hide Talvoro", "Quit Talvoro"}},
        {"zh", {"打开 Talvoro", "-", "设置...", "检查更新...", "-", "关于 Talvoro", "退出"},
         {"关于 Talvoro", "检查更新...", "设置...", "隐藏 Talvoro", "退出 Talvoro"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        auto reply = set_locale(c.locale);
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_TRUE(reply->is_null());
        EXPECT_EQ(get_locale(), c.locale);
        EXPECT_EQ(entry_texts(driver().tray(trayv2::TRAY_ID)->menu->items()), c.tray);
        auto menu = *driver().app_menu();
        auto app_items = menu.items()[0].items();
        // Position 2 is left out because a separator stands there, between the update check and
        // the settings.
        std::vector<std::string> head{app_items[0].text(), app_items[1].text(), app_items[3].text()};
        // Hide and Quit are found by their kind and not by position. A missing or doubled entry
        // changes the length of the list, so the comparison with the five expected texts fails.
        for (const auto& item : app_items) {
            if (item.predefined_kind() == shell::PredefinedKind::Hide) head.push_back(item.text());
        }
        for (const auto& item : app_items) {
            if (item.predefined_kind() == shell::PredefinedKind::Quit) head.push_back(item.text());
        }
        EXPECT_EQ(head, c.app_head);
        // The website entry is the last item of the last menu. Its text is compared with the label
        // table, as the case list has no column for it.
        EXPECT_EQ(menu.items().back().items().back().text(), trayv2::labels(*trayv2::locale_from_wire(c.locale)).website);
        // The tooltip is not translated and has to survive each relabelling.
        EXPECT_EQ(driver().tray(trayv2::TRAY_ID)->tooltip, "Orvia");
    }
    // The record shows the locale as "Ja", not as the "ja" sent by the caller, and appears once
    // because the table selects Japanese once.
    EXPECT_EQ(log_lines_with("[Tray] Updating the tray locale: Ja").size(), 1u);
}

TEST_F(Menus, BadLocalesAreRefusedAndLeaveTheLocale) {
    // Starts from a locale other than the default, so a refused call that fell back to "en" would
    // be noticed.
    ASSERT_TRUE(set_locale("ja"));
    // In order: wrong letter case, an unknown locale, a number, an object whose value is not null,
    // an object with two keys, and null. An object is accepted only in the form used at the end of
    // this test, one key with a null value.
    for (auto bad : {nlohmann::json("TW"), nlohmann::json("fr"), nlohmann::json(3), nlohmann::json{{"tw", 1}},
                     nlohmann::json{{"tw", nullptr}, {"ja", nullptr}}, nlohmann::json(nullptr)}) {
        auto reply = set_locale(bad);
        ASSERT_FALSE(reply) << bad.dump();
        EXPECT_THAT(reply.error().message, HasSubstr("invalid args `locale` for command `set_locale`")) << bad.dump();
        EXPECT_EQ(get_locale(), "ja");
    }
    // Leaving the argument out is reported differently from a bad value: the message names the
    // missing key.
    auto missing = driver().invoke("main", "plugin:trayv2|set_locale", nlohmann::json::object());
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message, HasSubstr("missing required key locale"));
    ASSERT_TRUE(set_locale(nlohmann::json{{"tw", nullptr}}));
    EXPECT_EQ(get_locale(), "tw");
}

TEST_F(Menus, SetLocaleWithoutTrayRelabelsOnlyTheMenu) {
    // With the tray gone, set_locale must still succeed and go on to the application menu instead
    // of stopping at the tray.
    ASSERT_TRUE(handle().remove_tray(trayv2::TRAY_ID));
    driver().pump();
    auto reply = set_locale("zh");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(driver().app_menu()->items()[0].items()[0].text(), "关于 Talvoro");
}

TEST_F(Menus, EveryItemRoutesOnceInEveryLocale) {
    struct Route {
        const char* id;
        const char* event;  // nullptr: none
    };
    const std::vector<Route> routes{
        {"orvia_tray_open", nullptr},
        {"orvia_tray_about", "menu:show-about"},
        {"orvia_menu_about", "menu:show-about"},
        {"orvia_menu_settings", "menu:open-settings"},
        {"orvia_tray_check_update", "menu:check-update"},
        {"orvia_menu_check_update", "menu:check-update"},
        {"orvia_menu_website", nullptr},
    };
    // The address ends with the locale's path, and English uses the bare address. After a click in
    // Japanese, for example, the last line noted must be ORVIA_WEBSITE_URL followed by "/ja".
    const std::vector<std::pair<const char*, std::string>> sites{
        {"en", ""}, {"zh", "/zh"}, {"tw", "/tw"}, {"ja", "/ja"}};
    size_t website_clicks = 0;
    for (const auto& [locale, suffix] : sites) {
        ASSERT_TRUE(set_locale(locale));
        for (const auto& route : routes) {
            SCOPED_TRACE(std::string(locale) + " " + route.id);
            // Hiding the window first means that a visible window after the click can only be the
            // work of that click.
            ASSERT_TRUE(handle().get_window("main").value()->hide());
            driver().pump();
            // Emitted events add up over the whole test, and tray and menu items share event
            // names, so only the difference to this count says anything about the click.
            const size_t before = route.event ? driver().emitted(route.event).size() : 0;
            ASSERT_TRUE(driver().click_menu(route.id));
            if (route.event) {
                EXPECT_EQ(driver().emitted(route.event).size(), before + 1);
                EXPECT_TRUE(driver().emitted(route.event).back().event.payload.is_null());
            }
            // The website item is the one route that leaves the window hidden; all others bring it
            // up, with or without an event.
            const bool shows = std::string(route.id) != "orvia_menu_website";
            EXPECT_EQ(driver().window("main")->visible, shows);
            if (!shows) {
                ++website_clicks;
                // The launcher runs as its own process, so its line may arrive late. Waiting for
                // "at least" lets an extra launch through here; the exact count is checked after
                // the loop.
                ASSERT_TRUE(driver().pump_until([&] { return opened().size() >= website_clicks; }));
                EXPECT_EQ(opened().back(), std::string(ORVIA_WEBSITE_URL) + suffix);
            }
        }
    }
    // Gives a doubled launch time to write its line before the final count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(opened().size(), website_clicks) << "the web site opens once per click";
    EXPECT_TRUE(driver().emitted("app-request-exit").empty());
}

TEST_F(Menus, FailedShowEmitsNothingAndUnknownIdsOnlyLog) {
    for (const char* id : {"orvia_tray_about", "orvia_menu_settings", "orvia_menu_check_update"}) {
        ASSERT_TRUE(handle().get_window("main").value()->hide());
        driver().pump();
        // Set again before each click, so that every one of the three shows fails. The event may
        // be sent only after the window has been shown, hence the empty lists below.
        backend().fail_next("main", shell::WindowChange::Shown, "no display");
        ASSERT_TRUE(driver().click_menu(id));
    }
    EXPECT_TRUE(driver().emitted("menu:show-about").empty());
    EXPECT_TRUE(driver().emitted("menu:open-settings").empty());
    EXPECT_TRUE(driver().emitted("menu:check-update").empty());

    const size_t events = backend().delivered().size();
    // Called directly, since no menu holds this id. The number of delivered events must not
    // change; the debug record is the only trace.
    trayv2::handle_menu_event(handle(), "something_else");
    EXPECT_EQ(backend().delivered().size(), events);
    EXPECT_EQ(log_lines_with("DEBUG trayv2::ext: [Tray] Ignoring unmanaged menu event: something_else").size(), 1u);
}

TEST(MenuTexts, HideAndQuitRecognition) {
    for (const char* text : {"Hide", "Hide Orvia", "Hide Talvoro", "隐藏 Orvia", "隱藏 Orvia", "隐藏 Talvoro",
                             "隱藏 Talvoro", "Orvia を隠す", "Talvoro を隠す"})
        EXPECT_TRUE(trayv2::is_hide_app_menu_text(text)) << text;
    // Recognition compares the whole text, including case and spaces: " Hide" and "hide talvoro"
    // fail. The bare Chinese word for hide is not accepted although the bare English one is.
    for (const char* text : {"Hide Others", "hide talvoro", " Hide", "隐藏", "Quit"})
        EXPECT_FALSE(trayv2::is_hide_app_menu_text(text)) << text;
    for (const char* text : {"Quit", "退出", "結束", "終了", "Quit Orvia", "Quit Talvoro", "退出 Orvia", "結束 Orvia",
                             "退出 Talvoro", "結束 Talvoro", "Orvia を終了", "Talvoro を終了"})
        EXPECT_TRUE(trayv2::is_quit_app_menu_text(text)) << text;
    for (const char* text : {"Quit Orvia ", "quit", "Hide"}) EXPECT_FALSE(trayv2::is_quit_app_menu_text(text)) << text;

    // The Quit text carries a "&" mnemonic mark, which must not keep it from being recognised. The
    // second entry has a text that would match but is an ordinary item, so it has to stay as it
    // is.
    auto submenu = shell::MenuItem::submenu("Talvoro", {shell::MenuItem::predefined(shell::PredefinedKind::Quit, "&Quit Talvoro"),
                                                        shell::MenuItem::normal("x", "Hide Talvoro")});
    ASSERT_TRUE(trayv2::relabel_predefined_app_menu_items(submenu, trayv2::SupportedLocale::Ja));
    EXPECT_EQ(submenu.items()[0].text(), "Talvoro を終了");
    EXPECT_EQ(submenu.items()[1].text(), "Hide Talvoro") << "only predefined entries";
}

}  // namespace
}  // namespace orvia_lib::testing
