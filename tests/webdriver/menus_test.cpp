// The interface answers what the native side tells it, in the real window: each About, Settings...
// and Check for Updates... of the tray (clicked over D-Bus as a panel clicks it, through our
// StatusNotifierWatcher) and of the menu bar (Alt and the mnemonics, through the X server)
// changes what the page shows; the last deep link is in the header with its query values
// redacted, from the first launch and from a second one; a stop with nothing recording ends on
// "idle"; the Settings view's menu language reaches the tray menu, and lasts across a restart.

#include "tests/app/process.hpp"
#include "tests/desktop-e2e/status_notifier_watcher.hpp"
#include "tests/webdriver/webdriver.hpp"
#include "tests/x11/screenshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

namespace orvia::webdriver {
namespace {

using app_test::Home;
using desktop_test::RegisteredItem;
using desktop_test::StatusNotifierWatcher;

constexpr auto BOUND = 30s;  // generous: a loaded machine starts WebKit slowly

// Evaluates `condition` (a script returning a truthy value when done) until it holds; the last
// value otherwise, in the error.
Result<Json> wait_for(Session& session, const std::string& condition, std::chrono::milliseconds timeout = BOUND) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Json last;
    for (;;) {
        auto value = session.execute_script(condition);
        if (!value) return fail(value.error());
        last = *value;
        if (!last.is_null() && last != false && last != "" && last != 0) return last;
        if (std::chrono::steady_clock::now() > deadline)
            return fail("timed out waiting for: " + condition + "\nlast: " + last.dump());
        std::this_thread::sleep_for(100ms);
    }
}

// What the page shows: the open tab, the About facts, the update answer, the Settings' language.
constexpr const char* SHOWN = R"(
  const view = document.querySelector('main.view');
  const text = (id) => document.getElementById(id)?.textContent ?? null;
  const facts = {};
  for (const dt of document.querySelectorAll('#about-facts dt')) facts[dt.textContent] = dt.nextElementSibling.textContent;
  return {tab: view?.dataset.tab ?? null,
          selected: document.querySelector('[role=tab][aria-selected=true]')?.dataset.tab ?? null,
          loaded: document.getElementById('about-facts')?.dataset.loaded ?? document.getElementById('settings-locale')?.dataset.loaded ?? null,
          version: facts['Version'] ?? null, update: text('update-status'),
          locale: document.getElementById('settings-locale')?.value ?? null};)";

std::optional<ClientWindow> main_window() {
    for (const auto& window : client_windows("Talvoro"))
        if (window.decorated && window.viewable && window.managed) return window;
    return std::nullopt;
}

// Alt with the application menu's mnemonic opens it; the item's own letter clicks it.
std::optional<std::string> choose_from_menu_bar(const std::string& letter) {
    std::optional<ClientWindow> main;
    if (!app_test::wait_until([&] { return (main = main_window()).has_value(); }, BOUND)) return "no main window";
    // A click on the title bar gives the window the keyboard.
    if (!left_click(main->client.x + main->client.width / 2, main->frame_y + 4)) return "no click on the title bar";
    if (!press_keys({"Alt_L", "t"})) return "no Alt+T";
    if (!app_test::wait_until([&] { return !popups().empty(); }, BOUND)) return "Alt+T opened no menu";
    if (!press_keys({letter})) return "no key " + letter;
    if (!app_test::wait_until([&] { return popups().empty(); }, BOUND)) return "the menu stays open";
    return std::nullopt;
}

class Menus : public ::testing::Test {
protected:
    void SetUp() override {
        watcher = std::make_unique<StatusNotifierWatcher>();
        auto started = Driver::start({.env = home.environment("gtk")});
        ASSERT_TRUE(started) << started.error().message;
        driver = std::move(*started);
        auto created = Session::create(*driver, {.args = {"orvia://open/first?token=s3cr3t&flag"}});
        ASSERT_TRUE(created) << created.error().message << "\n" << driver->log();
        session = std::move(*created);
        ASSERT_TRUE(switch_to_page(*session, "/main"));
        auto tray = watcher->wait_for_item(BOUND);
        ASSERT_TRUE(tray) << "no tray item registered\n" << driver->log();
        item = *tray;
    }
    void TearDown() override {
        if (session) {
            EXPECT_TRUE(session->remove());
            EXPECT_EQ(session->wait_for_exit(30s), 0);
        }
    }

    // Opens the Diagnostics tab, so that a menu's answer is a change on screen.
    void leave_for_diagnostics() {
        auto left = wait_for(*session, "document.querySelector('[data-tab=\"diagnostics\"]')?.click();"
                                       "return document.querySelector('main.view')?.dataset.tab === 'diagnostics';");
        ASSERT_TRUE(left) << left.error().message;
    }

    Home home;
    std::unique_ptr<StatusNotifierWatcher> watcher;
    std::unique_ptr<Driver> driver;
    std::unique_ptr<Session> session;
    RegisteredItem item;
};

TEST_F(Menus, EachItemOfTheTrayAndTheMenuBarChangesWhatThePageShows) {
    auto info = invoke(*session, "plugin:misc|get_app_info");
    ASSERT_TRUE(info) << info.error().message;
    const std::string version = info->at("version");

    struct Row {
        const char* name;
        std::function<std::optional<std::string>()> click;
        const char* tab;
        const char* update;  // what the update answer reads afterwards (its start, for a check)
    };
    // The build's update host, updates.orvia.invalid by default, is never found: the check fails
    // with its cause instead of saying that there is no update.
    const char* check_failed = "Update check failed: https://updates.orvia.invalid/api/v1/updates/latest: ";
    const Row rows[] = {
        {"tray About", [&] { return watcher->click_menu_entry(item, "About Talvoro"); }, "about", ""},
        {"tray Settings", [&] { return watcher->click_menu_entry(item, "Settings..."); }, "settings", nullptr},
        {"tray Check for Updates", [&] { return watcher->click_menu_entry(item, "Check for Updates..."); }, "about",
         check_failed},
        {"menu bar About", [] { return choose_from_menu_bar("a"); }, "about", ""},
        {"menu bar Settings", [] { return choose_from_menu_bar("s"); }, "settings", nullptr},
        {"menu bar Check for Updates", [] { return choose_from_menu_bar("c"); }, "about", check_failed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        leave_for_diagnostics();
        ASSERT_EQ(row.click(), std::nullopt);
        const std::string tab = row.tab;
        auto shown = wait_for(*session, std::string("const shown = (() => {") + SHOWN + "})();" +
                                            "return shown.tab === '" + tab + "' && shown.loaded === 'true' && " +
                                            (row.update ? "shown.update !== 'Checking for updates…' && " : "") +
                                            "shown;");
        ASSERT_TRUE(shown) << shown.error().message;
        EXPECT_EQ(shown->at("selected"), tab);
        if (tab == "about") {
            EXPECT_EQ(shown->at("version"), version);
            const std::string update = shown->at("update");
            if (row.update == check_failed) {
                EXPECT_TRUE(update.starts_with(check_failed)) << update;
            } else {
                EXPECT_EQ(update, row.update);
            }
        } else {
            EXPECT_EQ(shown->at("locale"), "en");
        }
    }
}

TEST_F(Menus, TheLastDeepLinkIsShownWithItsValuesAndUserInformationRedacted) {
    auto first = wait_for(*session, "return document.getElementById('deep-link')?.dataset.link;");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, "orvia://open/first?token=<redacted>&flag");

    // A second launch hands its link to this instance, which shows it as it comes.
    app_test::Child second(home, {default_program().string(), "orvia://auth/callback?code=abc&state=x%3D1#top"}, "gtk");
    ASSERT_EQ(second.wait(BOUND), 0) << second.output();
    auto next = wait_for(*session, "const link = document.getElementById('deep-link').dataset.link;"
                                   "return link !== 'orvia://open/first?token=<redacted>&flag' && link;");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(*next, "orvia://auth/callback?code=<redacted>&state=<redacted>#top");
    auto text = session->execute_script("return document.querySelector('header').textContent;");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->get<std::string>().find("abc"), std::string::npos) << text->dump();

    // The fragment's values and the user information too, as the log keeps them.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"orvia://open/x#frag?token=1", "orvia://open/x#frag?token=<redacted>"},
        {"orvia://callback#access_token=abc&state=x", "orvia://callback#access_token=<redacted>&state=<redacted>"},
        {"orvia://user:password@host/x", "orvia://<redacted>@host/x"},
        {"https://u:p%40q@a.example/p@x?q=1#t=2", "https://<redacted>@a.example/p@x?q=<redacted>#t=<redacted>"},
        {"https://a.example/p@x", "https://a.example/p@x"},
        {"orvia://open/x?code=1#section", "orvia://open/x?code=<redacted>#section"},
    };
    nlohmann::json links = nlohmann::json::array();
    for (const auto& c : cases) links.push_back(c.first);
    auto shown = session->execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "import('/assets/views/deep-link.js').then((m) => done(arguments[0].map(m.redactedLink)), (e) => done(String(e)));",
        nlohmann::json::array({links}));
    ASSERT_TRUE(shown) << shown.error().message;
    ASSERT_TRUE(shown->is_array()) << shown->dump();
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(shown->at(i), cases[i].second) << cases[i].first;
}

TEST_F(Menus, AStopWithNothingRecordingEndsOnIdle) {
    leave_for_diagnostics();
    ASSERT_TRUE(wait_for(*session, "return document.getElementById('voice-stop') !== null;"));
    ASSERT_TRUE(session->execute_script(R"(const state = document.getElementById('voice-state');
                                           window.shownStates = [];
                                           new MutationObserver(() => window.shownStates.push(state.textContent))
                                             .observe(state, {childList: true, characterData: true, subtree: true});
                                           document.getElementById('voice-stop').click();)"));
    auto ended = wait_for(*session, "const seen = window.shownStates;"
                                    "return seen.includes('recording stopping') && seen[seen.length - 1] === "
                                    "'recording idle' && seen;");
    ASSERT_TRUE(ended) << ended.error().message;
    auto errors = session->execute_script("return document.getElementById('voice-errors').textContent;");
    ASSERT_TRUE(errors);
    EXPECT_NE(errors->get<std::string>().find("recording: "), std::string::npos) << errors->dump();
}

constexpr const char* SETTINGS_LOADED = "if (document.querySelector('main.view')?.dataset.tab !== 'settings')"
                                        "  document.querySelector('[data-tab=\"settings\"]')?.click();"
                                        "const select = document.getElementById('settings-locale');"
                                        "return select && select.dataset.loaded === 'true' && !select.disabled;";

// The tray menu reads `label` once the bound has not passed; what it read last otherwise.
std::optional<std::string> tray_menu_shows(StatusNotifierWatcher& watcher, const RegisteredItem& item,
                                           const std::string& label) {
    std::vector<std::string> labels;
    std::string error;
    if (app_test::wait_until(
            [&] {
                auto read = watcher.menu_labels(item, error);
                if (read) labels = *read;
                return std::find(labels.begin(), labels.end(), label) != labels.end();
            },
            BOUND))
        return std::nullopt;
    return error + " labels: " + ::testing::PrintToString(labels);
}

void choose_menu_language(Session& session, const std::string& code) {
    ASSERT_TRUE(wait_for(session, SETTINGS_LOADED));
    ASSERT_TRUE(session.execute_script("const select = document.getElementById('settings-locale');"
                                       "select.value = '" + code + "'; select.dispatchEvent(new Event('change'));"));
    auto saved = wait_for(session, "return document.getElementById('settings-status').textContent;");
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(*saved, "Menu language: saved\n");
}

TEST_F(Menus, TheSettingsMenuLanguageReachesTheTrayMenu) {
    choose_menu_language(*session, "ja");
    EXPECT_EQ(tray_menu_shows(*watcher, item, "Talvoro について"), std::nullopt);
    auto locale = invoke(*session, "plugin:trayv2|get_locale");
    ASSERT_TRUE(locale) << locale.error().message;
    EXPECT_EQ(*locale, "ja");
}

// The native side starts every launch in English; the interface keeps the choice in its store and
// gives it back at its start: after a restart the tray menu, the native locale and the Settings
// view are in the chosen language again.
TEST_F(Menus, TheSettingsMenuLanguageLastsAcrossARestart) {
    choose_menu_language(*session, "tw");
    ASSERT_EQ(tray_menu_shows(*watcher, item, "關於 Talvoro"), std::nullopt);
    ASSERT_TRUE(session->remove());
    ASSERT_EQ(session->wait_for_exit(30s), 0);
    session.reset();
    // Kept in the interface's store, in the application-support folder.
    std::ifstream kept(home.path() / ".local/share/app.orvia/settings.json");
    ASSERT_TRUE(kept.is_open());
    EXPECT_EQ(Json::parse(kept, nullptr, false).value("menuLocale", ""), "tw");

    // A tray host of its own for the second launch: the first one's item is gone.
    watcher.reset();
    watcher = std::make_unique<StatusNotifierWatcher>();
    auto created = Session::create(*driver, {});
    ASSERT_TRUE(created) << created.error().message << "\n" << driver->log();
    session = std::move(*created);
    ASSERT_TRUE(switch_to_page(*session, "/main"));
    auto tray = watcher->wait_for_item(BOUND);
    ASSERT_TRUE(tray) << "no tray item registered\n" << driver->log();
    EXPECT_EQ(tray_menu_shows(*watcher, *tray, "開啟 Talvoro"), std::nullopt);
    auto locale = invoke(*session, "plugin:trayv2|get_locale");
    ASSERT_TRUE(locale) << locale.error().message;
    EXPECT_EQ(*locale, "tw");
    ASSERT_TRUE(wait_for(*session, SETTINGS_LOADED));
    auto shown = session->execute_script("return document.getElementById('settings-locale').value;");
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(*shown, "tw");
}

}  // namespace
}  // namespace orvia::webdriver
