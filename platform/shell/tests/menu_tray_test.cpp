/*
 * Checks three layers in turn: accelerator text parsed into a canonical form, the menu tree on its
 * own, and menus and trays attached to a running application. The first two need no application;
 * the rest use a fixture that builds and starts a harness and records each click it hears in one
 * list. Menu items behave as shared handles, so a change made through one copy shows through the
 * others. Changes made on a worker thread reach the backend once the main thread pumps its queue,
 * so those tests pump before they look.
 */
#include "platform/shell/tests/fixture.hpp"

#include <gmock/gmock.h>

#include <thread>

namespace orvia::shell {
namespace {

using testing::Harness;

// Aliases and letter case collapse into one spelling, and modifiers come out in a fixed order:
// "Command+Shift+K" becomes "Shift+Super+K". The key must come last, so "K+Ctrl" is refused. A
// trailing plus counts as the key only after a separating plus: "Ctrl++" is Ctrl with Plus, while
// "Ctrl+" has no key at all. Function keys stop at F24.
TEST(Accelerator, ParsesModifiersAndKeys) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: refused
    } cases[] = {
        {"CmdOrCtrl+,", "Ctrl+,"},
        {"cmdorctrl+q", "Ctrl+Q"},
        {"Command+Shift+K", "Shift+Super+K"},
        {"Ctrl+Alt+Delete", "Ctrl+Alt+Delete"},
        {"Option+F5", "Alt+F5"},
        {"Shift+Space", "Shift+Space"},
        {"Super+Up", "Super+Up"},
        {"Ctrl++", "Ctrl+Plus"},
        {"F24", "F24"},
        {"a", "A"},
        {"", nullptr},
        {"Ctrl+", nullptr},
        {"Ctrl", nullptr},
        {"Shift+Ctrl+Hyper+K", nullptr},
        {"K+Ctrl", nullptr},
        {"F25", nullptr},
        {"Ctrl+Banana", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = parse_accelerator(c.text);
        if (c.canonical) {
            // Asserted before the dereference below, since a refused text leaves no accelerator to
            // read.
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
            EXPECT_EQ(parsed->text(), c.canonical) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
    // An item given an unparsable accelerator simply has none.
    EXPECT_FALSE(MenuItem::normal("x", "X", true, "Ctrl+Banana").accelerator());
    EXPECT_EQ(MenuItem::normal("x", "X", true, "CmdOrCtrl+,").accelerator()->text(), "Ctrl+,");
}

// The item is reached in three ways, through the local variable, through the submenu and through a
// search of the menu, and all three must lead to the same entry.
TEST(Menu, ItemsKeepTheirIdentityWhenRelabelled) {
    auto settings = MenuItem::normal("orvia_menu_settings", "Settings...", true, "CmdOrCtrl+,");
    auto submenu = MenuItem::submenu("Talvoro", {MenuItem::normal("orvia_menu_about", "About Talvoro"), settings});
    Menu menu({submenu, MenuItem::submenu("Help")});
    auto found = menu.find("orvia_menu_settings");
    ASSERT_TRUE(found);
    found->set_text("设置...");
    EXPECT_TRUE(*found == settings);
    EXPECT_EQ(settings.text(), "设置...");
    // Index 1 because the About item was placed before it.
    EXPECT_EQ(submenu.items()[1].text(), "设置...");
    // Positions: insert clamps, remove_at out of range does nothing, remove finds by identity.
    ASSERT_TRUE(submenu.insert(MenuItem::separator(), 99));
    // Two entries plus the separator, whose position 99 was clamped to the end.
    EXPECT_EQ(submenu.items().size(), 3u);
    EXPECT_FALSE(submenu.remove_at(7));
    ASSERT_TRUE(submenu.remove(settings));
    // The first removal took the entry out, so the same handle is no longer found here.
    EXPECT_FALSE(submenu.remove(settings));
    // The menu sees the removal because it holds the same submenu, not a snapshot taken when it
    // was built.
    EXPECT_FALSE(menu.find("orvia_menu_settings"));
    EXPECT_FALSE(settings.append(MenuItem::separator()));  // a plain item holds no entries
    EXPECT_FALSE(Menu().remove_at(0));
}

// Separators have an empty text, which is why empty strings appear in the expected list.
TEST(Menu, DefaultApplicationMenu) {
    auto menu = Menu::default_app_menu("Talvoro");
    std::vector<std::string> tops;
    for (auto& item : menu.items()) tops.push_back(item.text());
    EXPECT_THAT(tops, ::testing::ElementsAre("Talvoro", "File", "Edit", "View", "Window", "Help"));
    std::vector<std::string> app;
    for (auto& item : menu.items()[0].items()) app.push_back(item.text());
    EXPECT_THAT(app, ::testing::ElementsAre("About Talvoro", "", "Services", "", "Hide Talvoro", "Hide Others",
                                            "Show All", "", "Quit Talvoro"));
    // Separators count as positions: About is 0, Services 2 and Hide 4.
    EXPECT_EQ(menu.items()[0].items()[4].predefined_kind(), PredefinedKind::Hide);
}

// The list is declared before the harness, so it is destroyed after it and the listeners, which
// write to it through the captured pointer, do not outlive it.
struct MenuTrayTest : ::testing::Test {
    void SetUp() override {
        Builder builder;
        // Two listeners with different prefixes make the order of registration visible in the
        // recorded clicks.
        builder.on_menu_event([this](AppHandle&, const MenuEvent& e) { clicks.push_back("app:" + e.id); });
        builder.on_menu_event([this](AppHandle&, const MenuEvent& e) { clicks.push_back("second:" + e.id); });
        ASSERT_TRUE(h.build(std::move(builder)));
        h->start();
    }
    std::vector<std::string> clicks;
    Harness h;
};

// An application menu click reaches both application listeners in order of registration. A click
// in the tray's menu reaches them too, and then the tray's own handler.
TEST_F(MenuTrayTest, ClicksReachListenersInOrderAndTheTrayHandler) {
    auto app_menu = h.handle().menu().value();
    ASSERT_TRUE(app_menu);
    ASSERT_TRUE(app_menu->items()[0].insert(MenuItem::normal("orvia_menu_about", "About Talvoro"), 0));
    Menu tray_menu({MenuItem::normal("open", "Open Talvoro"), MenuItem::separator(),
                    MenuItem::normal("quit", "Quit"), MenuItem::check("check", "Check", false),
                    MenuItem::normal("off", "Disabled", false)});
    TrayIconConfig config;
    config.id = "orvia-tray";
    config.tooltip = "Orvia";
    config.icon_as_template = true;
    config.menu = tray_menu;
    // Four bytes per pixel: 2 x 2 x 4 = 16.
    config.icon = Image{2, 2, std::vector<std::uint8_t>(16, 255)};
    config.on_menu_event = [this](AppHandle&, const MenuEvent& e) { clicks.push_back("tray:" + e.id); };
    ASSERT_TRUE(h.handle().add_tray(config));
    EXPECT_TRUE(h->click_menu("orvia_menu_about"));
    EXPECT_TRUE(h->click_menu("open"));
    EXPECT_TRUE(h->click_menu("check"));
    // A disabled item is found, so the call returns true, but no listener hears it; the expected
    // list below has no entry for "off".
    EXPECT_TRUE(h->click_menu("off"));
    EXPECT_FALSE(h->click_menu("missing"));
    EXPECT_THAT(clicks, ::testing::ElementsAre("app:orvia_menu_about", "second:orvia_menu_about", "app:open",
                                               "second:open", "tray:open", "app:check", "second:check",
                                               "tray:check"));
    // The click toggled the check mark, and the local menu shows it because the tray's
    // configuration shares its items.
    EXPECT_TRUE(tray_menu.find("check")->is_checked());
    auto tray = h->tray("orvia-tray");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip, "Orvia");
    EXPECT_TRUE(tray->icon_as_template);
    // Not set in the configuration above, so this is the default.
    EXPECT_TRUE(tray->show_menu_on_left_click);
    EXPECT_EQ(tray->icon->width, 2u);
}

TEST_F(MenuTrayTest, TrayIsFoundByIdAndChangesReachTheBackend) {
    TrayIconConfig config;
    config.id = "orvia-tray";
    // Pixels of this size would take 256 x 256 x 4 = 262144 bytes, and only 10 are given.
    config.icon = Image{256, 256, std::vector<std::uint8_t>(10)};  // not usable as pixels
    config.menu = Menu({MenuItem::normal("open", "Open Talvoro")});
    ASSERT_TRUE(h.handle().add_tray(config));
    EXPECT_FALSE(h->tray("orvia-tray")->icon);  // an icon without image, no error
    auto again = h.handle().add_tray(config);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "a tray icon with the id `orvia-tray` already exists");
    // The lookup itself succeeds; the value inside is empty because no tray has this id.
    EXPECT_FALSE(h.handle().tray_by_id("other").value());

    // A locale switch from a worker: find the tray, relabel an item in place.
    auto app = h.handle();
    std::atomic<bool> done{false};
    std::thread worker([&] {
        auto tray = app.tray_by_id("orvia-tray").value();
        (void)tray->set_tooltip("Orvia (zh)");
        // The relabelled item is the one the tray already shows, so no new menu has to be set.
        tray->model().value().menu->find("open")->set_text("打开 Talvoro");
        done = true;
    });
    // The main thread pumps instead of joining at once: a worker's query waits for an answer from
    // this thread, and a plain join could leave both waiting.
    ASSERT_TRUE(h->pump_until([&] { return done.load(); }));
    worker.join();
    // Runs whatever the worker queued that was still pending when it reported being done.
    h->pump();
    auto shown = h->tray("orvia-tray");
    EXPECT_EQ(shown->tooltip, "Orvia (zh)");
    EXPECT_EQ(shown->menu->find("open")->text(), "打开 Talvoro");
    ASSERT_TRUE(h.handle().remove_tray("orvia-tray"));
    EXPECT_FALSE(h->tray("orvia-tray"));
}

TEST_F(MenuTrayTest, MenuChangesAreShownOnTheMainThread) {
    auto menu = *h.handle().menu().value();
    auto help = menu.items().back();
    size_t before = h->backend().app_menu_updates();
    std::thread worker([help]() mutable {
        (void)help.append(MenuItem::separator());
        (void)help.append(MenuItem::normal("orvia_menu_website", "Official Website"));
    });
    // Joining without pumping works here because appending only queues the update and does not
    // wait for it.
    worker.join();
    EXPECT_EQ(h->backend().app_menu_updates(), before);  // queued, not yet shown
    h->pump();
    // One update for each append; the two are not merged.
    EXPECT_EQ(h->backend().app_menu_updates(), before + 2);
    auto shown = h->app_menu();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->find("orvia_menu_website"));
    // Replacing the application menu, and having none.
    ASSERT_TRUE(h.handle().set_menu(std::nullopt));
    // The call succeeds and holds no menu, which is different from failing.
    EXPECT_FALSE(h.handle().menu().value());
    EXPECT_FALSE(h->app_menu());
}

}  // namespace
}  // namespace orvia::shell
