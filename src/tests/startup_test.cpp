// Registration and setup order, the start-up hook's records, tray and menus, deep links and
// second launches.

#include "src/tests/fixture.hpp"

#include "platform/shell/plugins/deep-link/lib.hpp"
#include "platform/shell/plugins/single-instance/channel.hpp"
#include "plugins/trayv2/lib.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace orvia_lib::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Written out by hand and not taken from plugin_table(), so that moving, adding or dropping a
// plugin there fails the test until this list is changed too.
const std::vector<std::string> PLUGIN_ORDER{
    "single-instance", "nspanel", "misc", "helloworld", "gateway", "auth-server", "voice", "trayv2",
    "dialog", "store", "os", "opener", "updater", "window-state", "deep-link", "clipboard-manager",
    "shell", "http", "windows", "process", "global-shortcut", "autostart", "prevent-default",
};

// Passes everything to the plugin it wraps and notes when its setup step runs.
class SetupRecorder final : public shell::Plugin {
public:
    // The wrapper goes to the builder while the test still needs the list after the build, so both
    // share ownership of it.
    SetupRecorder(std::unique_ptr<shell::Plugin> inner, std::shared_ptr<std::vector<std::string>> order)
        : m_inner(std::move(inner)), m_order(std::move(order)) {}
    const std::string& name() const override { return m_inner->name(); }
    Result<void> setup(shell::AppHandle& app) override {
        // Noted before the inner setup runs, so a plugin whose setup fails still appears in the
        // order.
        m_order->push_back(name());
        return m_inner->setup(app);
    }
    bool invoke(shell::AppHandle& app, shell::CommandCall& call, shell::Responder& responder) override {
        return m_inner->invoke(app, call, responder);
    }
    void on_run_event(shell::AppHandle& app, const shell::RunEvent& event) override { m_inner->on_run_event(app, event); }
    void on_window_event(shell::AppHandle& app, const shell::Window& window, const shell::WindowEvent& event) override {
        m_inner->on_window_event(app, window, event);
    }
    void on_page_load(shell::AppHandle& app, const shell::Webview& webview, const shell::PageLoad& load) override {
        m_inner->on_page_load(app, webview, load);
    }
    void on_drop(shell::AppHandle& app) override { m_inner->on_drop(app); }

private:
    std::unique_ptr<shell::Plugin> m_inner;
    std::shared_ptr<std::vector<std::string>> m_order;
};

class Startup : public AppFixture {
protected:
    // A second launch through the real single-instance channel, as a second process makes it.
    void second_launch(std::vector<std::string> args) {
        // The application built by the fixture must already hold the folder. The call then has to
        // end as ForwardedToPrimary; any other outcome means that it did not reach a running
        // instance.
        auto outcome = shell::single_instance::claim_or_forward(*options.single_instance.folder,
                                                                {std::move(args), "/"});
        ASSERT_TRUE(outcome) << outcome.error().message;
        ASSERT_TRUE(std::holds_alternative<shell::single_instance::ForwardedToPrimary>(*outcome));
        // The record is the sign that the message has reached the application. Any record of this
        // kind ends the wait, so it fits the first launch in a test.
        ASSERT_TRUE(driver().pump_until([&] { return !log_lines_with("Secondary instance redirected").empty(); }));
        // Lets work that was queued along with the record, such as showing the window, finish
        // before the caller checks it.
        driver().pump();
    }
};

// Compares three things with the same list: the names in the table, the name each plugin gives
// itself, and the order in which the setup steps run.
TEST_F(Startup, PluginsAreRegisteredAndSetUpInTableOrder) {
    std::vector<std::string> names;
    for (const auto& entry : plugin_table()) names.emplace_back(entry.name);
    EXPECT_EQ(names, PLUGIN_ORDER);

    auto order = std::make_shared<std::vector<std::string>>();
    shell::Builder builder;
    for (const auto& entry : plugin_table()) {
        auto plugin = entry.make(options);
        EXPECT_EQ(plugin->name(), entry.name);
        builder.plugin(std::make_unique<SetupRecorder>(std::move(plugin), order));
    }
    // Setup steps run during the build, so the order is complete without starting the application.
    build(std::move(builder));
    EXPECT_EQ(*order, PLUGIN_ORDER);
}

TEST_F(Startup, ReadyWritesBannerAndBootstrapRecordThenBuildsTrayAndMenus) {
    // An autostart entry left from before. It has to exist before the build, because the end of
    // the test checks that start-up has removed it.
    const auto autostart = home() / ".config/autostart/app.orvia.desktop";
    std::filesystem::create_directories(autostart.parent_path());
    std::ofstream(autostart) << "[Desktop Entry]\n";

    build();
    start();

    // Tasks that plugins started (the sign-in server, the gateway's early agent start) run on
    // runtime threads and may log between these records: only the hook's own lines count.
    std::istringstream lines(log_text());
    std::vector<std::string> first;
    // Keeps blank lines, which the banner writes on purpose, and records with the target
    // orvia_lib. The size is tested before the next line is read, so reading stops after four.
    for (std::string line; first.size() < 4 && std::getline(lines, line);)
        if (line.empty() || line.find(" orvia_lib: ") != std::string::npos) first.push_back(line);
    ASSERT_EQ(first.size(), 4u) << log_text();
    EXPECT_THAT(first[0], HasSubstr("INFO orvia_lib: *********** Application started ***********"));
    EXPECT_EQ(first[1], "");
    EXPECT_EQ(first[2], "");
    EXPECT_THAT(first[3], HasSubstr("orvia_lib: Application bootstrap context app_name=Talvoro app_version="));
    // Each search starts behind the previous match, so the fields must be present and also in this
    // order. The space in front makes a key match as a whole: without it, "arch=" style endings
    // inside longer keys could count as a match.
    size_t at = 0;
    for (const char* field : {"app_name=", "app_version=", "crate_name=", "build_timestamp=", "build_git_commit=",
                              "build_git_branch=", "build_git_dirty=", "build_profile=\"", "target_os=linux",
                              "system_name=", "os_version=", "cpu_arch=", "target_arch=", "host_name=",
                              "os_locale=", "os_timezone=", "app_data_dir=", "log_dir="}) {
        auto found = first[3].find(std::string(" ") + field, at);
        ASSERT_NE(found, std::string::npos) << field << " in " << first[3];
        at = found + 1;
    }
    EXPECT_THAT(first[3], HasSubstr("app_data_dir=" + (home() / ".local/share/app.orvia").string()));
    EXPECT_THAT(first[3], HasSubstr("log_dir=" + log_dir().string()));

    auto tray = driver().tray(trayv2::TRAY_ID);
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip, "Orvia");
    EXPECT_TRUE(tray->icon_as_template);
    EXPECT_TRUE(tray->show_menu_on_left_click);
    ASSERT_TRUE(tray->menu);
    std::vector<std::string> texts;
    // Any predefined entry counts as "-" here; the expected list has them only where separators
    // belong.
    for (const auto& item : tray->menu->items()) texts.push_back(item.kind() == shell::MenuItemKind::Predefined ? "-" : item.text());
    EXPECT_THAT(texts, ElementsAre("Open Talvoro", "-", "Settings...", "Check for Updates...", "-", "About Talvoro", "Quit"));

    auto menu = driver().app_menu();
    ASSERT_TRUE(menu);
    auto top = menu->items();
    ASSERT_FALSE(top.empty());
    auto app_items = top[0].items();
    // Guards the fixed positions 0 to 3 read below.
    ASSERT_GE(app_items.size(), 4u);
    EXPECT_EQ(app_items[0].id(), "orvia_menu_about");
    EXPECT_EQ(app_items[0].text(), "About Talvoro");
    EXPECT_EQ(app_items[1].text(), "Check for Updates...");
    EXPECT_EQ(app_items[2].predefined_kind(), shell::PredefinedKind::Separator);
    EXPECT_EQ(app_items[3].text(), "Settings...");
    ASSERT_TRUE(app_items[3].accelerator());
    EXPECT_EQ(app_items[3].accelerator()->text(), "Ctrl+,");
    auto last = top.back().items();
    ASSERT_GE(last.size(), 2u);
    EXPECT_EQ(last.back().text(), "Official Website");
    EXPECT_EQ(last[last.size() - 2].predefined_kind(), shell::PredefinedKind::Separator);

    // The entry planted at the top must be gone once start-up is done.
    EXPECT_FALSE(std::filesystem::exists(autostart));
    auto main = driver().window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->visible);
}

TEST_F(Startup, DeepLinkPayloadsRevealOncePerUrlOrNotAtAll) {
    build();
    start();
    struct Case {
        const char* payload;
        std::vector<std::string> urls;
    };
    // A payload counts as a whole or not at all: "nope" is no URL, so the valid one beside it is
    // dropped too. The scheme does not matter, as the https case shows. A bare string and a list
    // holding a number are ignored.
    const std::vector<Case> cases{
        {R"([])", {}},
        {R"(["orvia://open/x"])", {"orvia://open/x"}},
        {R"(["orvia://x", "nope"])", {}},
        {R"(["https://a.example/", "orvia://b"])", {"https://a.example/", "orvia://b"}},
        {R"("orvia://x")", {}},
        {R"([1])", {}},
    };
    for (const auto& c : cases) {
        // The log grows over all cases, so each one looks only at the records added after this
        // count.
        const size_t before = log_lines_with("Deep link received").size();
        ASSERT_TRUE(static_cast<bool>(handle().main_thread().post([] {})));
        // Starts hidden, so the window's state afterwards shows whether the payload revealed it.
        ASSERT_TRUE(handle().get_window("main").value()->hide());
        driver().pump();
        ASSERT_TRUE(handle().emit_untyped(shell::deep_link::NEW_URL_EVENT, nlohmann::ordered_json::parse(c.payload)));
        driver().pump();
        auto lines = log_lines_with("Deep link received");
        ASSERT_EQ(lines.size() - before, c.urls.size()) << c.payload;
        // One record per URL, in the order of the payload. In the fourth case one record exists
        // from before, so the two new ones are lines[1] and lines[2].
        for (size_t i = 0; i < c.urls.size(); ++i) EXPECT_THAT(lines[before + i], HasSubstr("url=" + c.urls[i]));
        EXPECT_EQ(driver().window("main")->visible, !c.urls.empty()) << c.payload;
    }
}

TEST_F(Startup, SecondLaunchAndReopenBringTheMainWindowUp) {
    build();
    start();
    ASSERT_TRUE(handle().get_window("main").value()->hide());
    driver().pump();
    // The program name counts as an argument, so these three give the argc=3 expected in the log.
    second_launch({"orvia", "--flag", "orvia://ignored"});
    EXPECT_TRUE(driver().window("main")->visible);
    EXPECT_EQ(log_lines_with("Secondary instance redirected to the primary instance argc=3").size(), 1u);

    // Destroyed this time and not just hidden, so reopen has to make a new main window instead of
    // showing the old one.
    ASSERT_TRUE(handle().get_window("main").value()->destroy());
    driver().pump();
    driver().reopen();
    ASSERT_TRUE(driver().window("main"));
    EXPECT_TRUE(driver().window("main")->visible);
}

TEST_F(Startup, FailedRevealIsLoggedWithItsTrigger) {
    build();
    start();
    ASSERT_TRUE(handle().get_window("main").value()->hide());
    driver().pump();
    // Set after the hide and before the launch, so the failure meets the attempt to show the
    // window that the second launch causes.
    backend().fail_next("main", shell::WindowChange::Shown, "no display");
    second_launch({"orvia"});
    auto lines = log_lines_with("Failed to show main window");
    ASSERT_EQ(lines.size(), 1u);
    // The trigger tells which path asked for the window. The match stops at "error=", so the
    // wording of the failure is left open.
    EXPECT_THAT(lines[0], HasSubstr("ERROR orvia_lib: Failed to show main window trigger=\"secondary_instance\" error="));
}

}  // namespace
}  // namespace orvia_lib::testing
