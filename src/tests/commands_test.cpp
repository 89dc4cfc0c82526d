// The application's own commands, module windows, the page-load hook and the command sets of
// the plugins registered with their frames.

#include "src/tests/fixture.hpp"

#include "context/commands.hpp"
#include "src/commands.hpp"

#include <gmock/gmock.h>

#include <algorithm>

namespace orvia_lib::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Starts the whole application for each test and calls commands as the main window would. The
// tests then read the replies, the log and the windows the driver holds.
class Commands : public AppFixture {
protected:
    // The level is set before build() and start(), where logging is set up; the debug record
    // expected below would be missing at a higher level.
    void SetUp() override {
        AppFixture::SetUp();
        setenv("ORVIA_LOG", "debug", 1);
        build();
        start();
    }
    void TearDown() override {
        unsetenv("ORVIA_LOG");
        AppFixture::TearDown();
    }
    // Sends the command from "main", with an empty object when no arguments are given, so a
    // missing key is reported by the command's own argument check.
    shell::CommandReply call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
        return driver().invoke("main", command, std::move(args));
    }
    shell::CommandReply log(nlohmann::json req) { return call("frontend_log", {{"req", std::move(req)}}); }
};

// Each case sends one request and compares the single line it leaves in the log. The level is
// matched without regard to case, and an unknown or empty one is written as INFO.
TEST_F(Commands, FrontendLogLevelsTargetsAndContext) {
    struct Case {
        nlohmann::json req;
        std::string expected;   // part of the written line
        bool has_context;
    };
    // The target is trimmed, then each character outside the permitted set becomes one underscore:
    // " chat/view 1 " gives "chat_view_1", and "éü" gives two underscores, one per character and
    // not per byte. A blank target becomes "unknown". A request may also be an array in the order
    // level, target, message, context, and unknown keys are ignored.
    const std::vector<Case> cases{
        {{{"level", "warn"}, {"target", " chat/view 1 "}, {"message", "m1"}, {"context", "c"}},
         " WARN frontend: m1 frontend_target=frontend::chat_view_1 context=c", true},
        {{{"level", "Info"}, {"target", "a.b:c-d_e"}, {"message", "m2"}, {"context", "c"}},
         " INFO frontend: m2 frontend_target=frontend::a.b:c-d_e", false},
        {{{"level", "trace"}, {"target", "   "}, {"message", "m3"}}, " INFO frontend: m3 frontend_target=frontend::unknown", false},
        {{{"level", ""}, {"target", ""}, {"message", "m4"}}, " INFO frontend: m4 frontend_target=frontend::unknown", false},
        {{{"level", "error"}, {"target", "éü"}, {"message", "m5"}, {"context", ""}},
         "ERROR frontend: m5 frontend_target=frontend::__ context=", true},
        {{{"level", "debug"}, {"target", "x"}, {"message", "m6"}, {"context", nullptr}}, "DEBUG frontend: m6 frontend_target=frontend::x", false},
        {nlohmann::json::array({"warn", "ui", "m7", nullptr}), " WARN frontend: m7 frontend_target=frontend::ui", false},
        {{{"level", "info"}, {"target", "x"}, {"message", "m8"}, {"extra", 1}}, " INFO frontend: m8 frontend_target=frontend::x", false},
    };
    for (const auto& c : cases) {
        auto reply = log(c.req);
        ASSERT_TRUE(reply) << c.req.dump() << ": " << reply.error().message;
        EXPECT_TRUE(reply->is_null());
        // The message identifies the line, so it has to be taken from index 2 when the request is
        // an array.
        const std::string message = c.req.is_array() ? c.req[2].get<std::string>() : c.req["message"].get<std::string>();
        // The space at the end closes the message, so that a search for "m1" could not also find a
        // longer one such as "m10".
        auto lines = log_lines_with("frontend: " + message + " ");
        ASSERT_EQ(lines.size(), 1u) << c.req.dump();
        EXPECT_THAT(lines[0], HasSubstr(c.expected));
        EXPECT_EQ(lines[0].find(" context=") != std::string::npos, c.has_context) << lines[0];
    }
}

// Text from the interface must stay on one line of the log. Line feeds, carriage returns and the
// escape character would otherwise let a message pass for a record of its own or colour a
// terminal. In the target such a character becomes an underscore; in the message and the context
// it is written as a visible escape.
TEST_F(Commands, FrontendLogEscapesHostileTextAndTruncates) {
    ASSERT_TRUE(log({{"level", "info"}, {"target", "ui\nx"}, {"message", "hello\n12:00:00.000  INFO orvia_lib: forged\x1b[31m"},
                     {"context", "a\r\nb"}}));
    const auto text = log_text();
    EXPECT_EQ(text.find("\n12:00:00.000  INFO orvia_lib: forged"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    auto lines = log_lines_with("frontend: hello\\n12:00:00.000");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("frontend_target=frontend::ui_x context=a\\r\\nb"));

    // The limit counts characters, not bytes: 511 times "a" and one "é" are 512 characters but 513
    // bytes, and stay whole. One more character brings the cut and the marker, which is added on
    // top of the limit.
    std::string exact;
    for (int i = 0; i < 511; ++i) exact += "a";
    exact += "é";
    EXPECT_EQ(truncate_log_text(exact, 512), exact);
    EXPECT_EQ(truncate_log_text(exact + "z", 512), exact + "… [truncated]");
    EXPECT_EQ(truncate_log_text("ééé", 2), "éé… [truncated]");
    // The message has 514 characters. The marker comes right after the "é", the 512th, which shows
    // that the command itself applies the limit of 512.
    ASSERT_TRUE(log({{"level", "info"}, {"target", "t"}, {"message", exact + "zz"}}));
    EXPECT_EQ(log_lines_with("é… [truncated] frontend_target=frontend::t").size(), 1u);
}

// A bad request must be answered with an error that names what is wrong, not written in part or
// with defaults.
TEST_F(Commands, FrontendLogArgumentErrors) {
    struct Case {
        nlohmann::json args;
        std::string error;
    };
    // The array form needs exactly four elements, so three are refused although the object form
    // may leave the context out. A `req` of null counts as a wrong type, while an absent one is
    // reported as a missing key.
    const std::vector<Case> cases{
        {nlohmann::json::object(), "invalid args `req` for command `frontend_log`: command frontend_log missing required key req"},
        {{{"req", nlohmann::json::array({"warn", "ui", "hello"})}}, "struct FrontendLogRequest with 4 elements"},
        {{{"req", nlohmann::json::array({"warn", "ui", "hello", nullptr, "x"})}}, "invalid args `req`"},
        {{{"req", "x"}}, "expected struct FrontendLogRequest"},
        {{{"req", 1}}, "expected struct FrontendLogRequest"},
        {{{"req", nullptr}}, "expected struct FrontendLogRequest"},
        {{{"req", {{"level", "info"}, {"target", "t"}}}}, "missing field `message`"},
        {{{"req", {{"level", 1}, {"target", "t"}, {"message", "m"}}}}, "expected a string"},
    };
    for (const auto& c : cases) {
        auto reply = call("frontend_log", c.args);
        ASSERT_FALSE(reply) << c.args.dump();
        EXPECT_THAT(reply.error().message, HasSubstr(c.error)) << c.args.dump();
    }
}

// The raw socket log answers as switched off: the two append commands succeed with null, and only
// revealing the file fails. Arguments are still checked, so a missing `line` or a `lines` that is
// no array is an error.
TEST_F(Commands, RawSocketLogIsDisabled) {
    EXPECT_EQ(*call("socket_raw_log_is_enabled", {{"anything", 1}}), false);
    EXPECT_TRUE(call("socket_raw_log_append", {{"line", "x"}})->is_null());
    EXPECT_THAT(call("socket_raw_log_append").error().message, HasSubstr("missing required key line"));
    EXPECT_TRUE(call("socket_raw_log_append_batch", {{"lines", {"a", "b"}}})->is_null());
    EXPECT_THAT(call("socket_raw_log_append_batch", {{"lines", "a"}}).error().message, HasSubstr("invalid args `lines`"));
    EXPECT_EQ(call("socket_raw_log_reveal_current_file").error().message, "SOCKET_RAW_LOG_DISABLED");
    // Command names are matched with their exact case.
    EXPECT_EQ(call("Frontend_log").error().message, "Command Frontend_log not found");
}

// The caller bears the name "main" but its page is remote, so the name alone must not be enough.
// The arguments are valid, which leaves the access rule as the only ground for the refusal.
TEST_F(Commands, OwnCommandsAnswerOnlyOwnPages) {
    shell::Caller remote{"main", "main", "https://remote.example/", false};
    auto reply = driver().invoke_as(remote, "frontend_log", {{"req", {{"level", "info"}, {"target", "t"}, {"message", "m"}}}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "Command frontend_log not allowed by ACL");
}

TEST_F(Commands, ModuleWindowsOpenOnceAndCloseWithTheirEvent) {
    // Each character that may not stand in a label becomes one underscore: in "a b/ç" the space,
    // the slash and the "ç" are replaced, giving "a_b__". Different ids can therefore share a
    // label, and with it a window.
    EXPECT_EQ(commands::tessary_module_window_label("notes"), "tessary-module-notes");
    EXPECT_EQ(commands::tessary_module_window_label("a b/ç"), "tessary-module-a_b__");
    EXPECT_EQ(commands::tessary_module_window_label(""), "tessary-module-");

    auto opened = call("tessary_open_module_window", {{"moduleId", "a b/ç"}});
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->is_null());
    auto window = driver().window("tessary-module-a_b__");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->config.title, "Talvoro");
    EXPECT_EQ(window->config.inner_size, (shell::Size{720, 540}));
    EXPECT_EQ(window->config.min_inner_size, (shell::Size{420, 300}));
    EXPECT_THAT(window->url, HasSubstr("/tessary-module"));
    EXPECT_TRUE(window->visible);

    // Opening a module again must bring back its hidden window and not add a second one, so the
    // number of windows is taken before the call and compared after it.
    ASSERT_TRUE(handle().get_window("tessary-module-a_b__").value()->hide());
    driver().pump();
    const size_t count = driver().windows().size();
    ASSERT_TRUE(call("tessary_open_module_window", {{"moduleId", "a b/ç"}}));
    EXPECT_EQ(driver().windows().size(), count);
    EXPECT_TRUE(driver().window("tessary-module-a_b__")->visible);

    // The reply does not mean that the window is gone; the loop has to run until the destruction
    // arrives, and only that emits the event.
    ASSERT_TRUE(call("tessary_close_module_window", {{"moduleId", "a b/ç"}}));
    ASSERT_TRUE(driver().pump_until([&] { return !driver().window("tessary-module-a_b__"); }));
    auto closed = driver().emitted("tessary-module-window-closed");
    ASSERT_EQ(closed.size(), 1u);
    // The event carries the rest of the label, not the id passed to the command: "a_b__" and not
    // "a b/ç". A listener that compares ids must allow for this.
    EXPECT_EQ(closed[0].event.payload, "a_b__");
    // Closing a module that has no window is no error.
    EXPECT_TRUE(call("tessary_close_module_window", {{"moduleId", "nothing"}})->is_null());
    EXPECT_THAT(call("tessary_open_module_window").error().message, HasSubstr("missing required key moduleId"));
}

// Eight calls for the same module are under way at once. Each must succeed, yet together they may
// make one window only, which a plain look-up followed by a creation would not ensure.
TEST_F(Commands, ConcurrentOpensOfOneModuleMakeOneWindow) {
    const size_t before = driver().windows().size();
    std::vector<std::shared_ptr<shell::PendingReply>> replies;
    // All calls are started before the loop is pumped; waiting for each reply in turn would make
    // them run one after another and test nothing.
    for (int i = 0; i < 8; ++i)
        replies.push_back(driver().start_invoke(driver().caller_of("main"), "tessary_open_module_window",
                                                {{"moduleId", "notes"}}));
    ASSERT_TRUE(driver().pump_until([&] {
        return std::all_of(replies.begin(), replies.end(), [](const auto& reply) { return reply->ready(); });
    }));
    for (const auto& reply : replies) {
        auto answer = *reply->get();
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_TRUE(answer->is_null());
    }
    // Both counts are needed: the total shows that no other window appeared, and the count by
    // label shows that the new one is the module's.
    const auto windows = driver().windows();
    EXPECT_EQ(windows.size(), before + 1);
    EXPECT_EQ(std::count_if(windows.begin(), windows.end(),
                            [](const shell::WindowModel& w) { return w.config.label == "tessary-module-notes"; }),
              1);
    EXPECT_TRUE(driver().window("tessary-module-notes")->visible);
}

// Separates closing from destruction, and the module prefix from labels that only resemble it.
TEST_F(Commands, DestroyedWindowsAndModuleEvents) {
    // The first label is the bare prefix and still counts as a module window, with an empty id.
    // The second differs in the case of one letter, so its destruction must emit nothing.
    for (const char* label : {"tessary-module-", "Tessary-module-x"}) {
        shell::WindowConfig config;
        config.label = label;
        ASSERT_TRUE(handle().create_window(config));
    }
    // A close request of a module window is not prevented: the window closes, and only its
    // destruction makes the event.
    driver().close_button("tessary-module-");
    EXPECT_FALSE(driver().window("tessary-module-"));
    ASSERT_TRUE(handle().get_window("Tessary-module-x").value()->destroy());
    driver().pump();
    auto closed = driver().emitted("tessary-module-window-closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].event.payload, "");

    // The main window takes the other path: its close request is prevented and the window only
    // hidden.
    driver().close_button("main");
    ASSERT_TRUE(driver().window("main")) << "closing the main window hides it";
    EXPECT_FALSE(driver().window("main")->visible);
}

// The command returns the desktop user agent for one video site and null for other hosts. An
// address that cannot be parsed, or whose scheme is not supported, is an error and not null.
TEST_F(Commands, BrowserUserAgentByHost) {
    const std::string domain(commands::video_site_domain());
    const std::string agent(commands::desktop_user_agent());
    EXPECT_EQ(agent.size(), 117u);
    struct Case {
        std::string url;
        std::optional<std::string> result;  // none: null
        std::string error;                  // non-empty: the call fails with it
    };
    const std::vector<Case> cases{
        {"https://" + domain + "/watch?v=1", agent, ""},
        {"https://WWW." + domain + ":8443/x", agent, ""},
        {"HTTPS://m.a.b." + domain, agent, ""},
        {"https://not" + domain + "/", std::nullopt, ""},
        {"https://" + domain + ".evil.example/", std::nullopt, ""},
        {"http://other.example/", std::nullopt, ""},
        {"http://127.0.0.1/", std::nullopt, ""},
        {"ftp://" + domain + "/", std::nullopt, "UNSUPPORTED_BROWSER_URL_SCHEME: ftp"},
        {"file:///etc/passwd", std::nullopt, "UNSUPPORTED_BROWSER_URL_SCHEME: file"},
        {domain, std::nullopt, "INVALID_BROWSER_URL: relative URL without a base"},
    };
    for (const auto& c : cases) {
        auto reply = call("tessary_browser_get_user_agent", {{"url", c.url}});
        if (!c.error.empty()) {
            ASSERT_FALSE(reply) << c.url;
            EXPECT_EQ(reply.error().message, c.error);
        } else {
            ASSERT_TRUE(reply) << c.url << ": " << reply.error().message;
            // No user agent has to arrive as JSON null, so an empty string would fail here.
            EXPECT_EQ(*reply, c.result ? shell::JsonValue(*c.result) : shell::JsonValue(nullptr)) << c.url;
        }
    }
}

// Page loads go by the label of the webview: those with a browser prefix report loading to the
// interface, the input overlay is clipped, and the main webview does neither.
TEST_F(Commands, PageLoadsReportBrowserLoadingAndClipTheOverlay) {
    auto main = handle().get_window("main").value();
    ASSERT_TRUE(main);
    for (const char* label : {"tessary-browser-content-42", "tessary-main-browser-content-42", "tessary-browser-content-",
                              "tessary-input-overlay"}) {
        shell::WebviewConfig config;
        config.label = label;
        ASSERT_TRUE(main->add_child_webview(config)) << label;
    }
    // All starts come before all finishes, and the expected list below follows that order. Five
    // labels and two kinds make ten page loads, of which the three browser labels account for six
    // events.
    for (auto kind : {shell::PageLoad::Kind::Started, shell::PageLoad::Kind::Finished}) {
        for (const char* label : {"tessary-browser-content-42", "tessary-main-browser-content-42",
                                  "tessary-browser-content-", "tessary-input-overlay", "main"})
            driver().page_load(label, "https://example.com/", kind);
    }
    auto events = driver().emitted("tessary-browser-loading-changed");
    ASSERT_EQ(events.size(), 6u);
    // Both browser prefixes are cut off, so two different webviews report the same id "42"; a
    // label that is only the prefix reports an empty id. `loading` is true for a start and false
    // for a finish.
    const std::vector<std::pair<std::string, bool>> expected{
        {"42", true}, {"42", true}, {"", true}, {"42", false}, {"42", false}, {"", false}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events[i].event.payload["moduleId"], expected[i].first);
        EXPECT_EQ(events[i].event.payload["loading"], expected[i].second);
    }
    EXPECT_TRUE(log_lines_with("Failed to clip").empty()) << "the backend clips the overlay";
    // An empty log alone would also fit a clip that was never tried, so the request has to be
    // found at the backend. rfind with position 0 tests for the prefix, as the values after "clip
    // " are not fixed here.
    auto requests = driver().backend().requests();
    EXPECT_NE(std::find_if(requests.begin(), requests.end(),
                           [](const std::string& r) { return r.rfind("tessary-input-overlay:clip ", 0) == 0; }),
              requests.end())
        << "the overlay's corners never reached the backend";
}

// Each command a plugin lists must have a handler behind it.
TEST_F(Commands, PluginCommandSetsMatchTheirManifests) {
    EXPECT_EQ(*call("plugin:helloworld|ping", {{"extra", true}}), "pong");
    EXPECT_EQ(*call("plugin:trayv2|ping"), "trayv2 pong");
    for (const auto& plugin : context::commands::OWN_PLUGINS) {
        for (auto command : plugin.handled) {
            // The commands are called without arguments, so an error is accepted here; only a "not
            // found" means that the list and the handlers have drifted apart.
            auto reply = driver().invoke("main", "plugin:" + std::string(plugin.name) + "|" + std::string(command));
            if (!reply) {
                EXPECT_THAT(reply.error().message, Not(HasSubstr("not found"))) << plugin.name << " " << command;
            }
        }
    }
    // The gateway's commands have their bodies: with no agent in the resources the start says so.
    auto started = call("plugin:gateway|gateway_start");
    // The test resources hold no agent, so this exact error shows that the command's body ran up
    // to the look-up of the binary.
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "Missing bundled binary: resources/agent/orvia-agent");
}

// The application's own command set is what the application answers under bare names, each
// command with a typed result, and a name outside it is not found.
TEST_F(Commands, OwnCommandSetIsWhatTheApplicationAnswers) {
    // One row for each command: valid arguments for a real call, and the result type the catalogue
    // must declare for it.
    struct Case {
        const char* name;
        nlohmann::json args;
        const char* result;  // the catalogue's spelling
    };
    const std::vector<Case> cases{
        {"frontend_log", {{"req", {{"level", "info"}, {"target", "t"}, {"message", "m"}}}}, "null"},
        {"socket_raw_log_append", {{"line", "x"}}, "null"},
        {"socket_raw_log_append_batch", {{"lines", {"x"}}}, "null"},
        {"socket_raw_log_is_enabled", nlohmann::json::object(), "bool"},
        {"socket_raw_log_reveal_current_file", nlohmann::json::object(), "null"},
        {"tessary_open_module_window", {{"moduleId", "m"}}, "null"},
        {"tessary_close_module_window", {{"moduleId", "m"}}, "null"},
        {"tessary_browser_get_user_agent", {{"url", "https://example.com/"}}, "string | null"},
    };
    const shell::CommandSet& own = command_set();
    // An empty plugin name is what makes these commands answer under bare names, without the
    // "plugin:<name>|" part.
    EXPECT_EQ(own.plugin(), "");
    std::vector<std::string> expected_names;
    for (const auto& c : cases) expected_names.emplace_back(c.name);
    // The order counts here: a command added to the set needs its row at the same place in
    // `cases`.
    EXPECT_EQ(own.names(), expected_names);
    for (const auto& c : cases) {
        const shell::CommandSignature* signature = own.catalogue().command(c.name);
        ASSERT_NE(signature, nullptr) << c.name;
        EXPECT_EQ(signature->result.spelling(), c.result) << c.name;
        auto reply = call(c.name, c.args);
        // Only the disabled raw log may refuse; any other error means that a listed command does
        // not work with valid arguments.
        if (!reply) {
            EXPECT_EQ(reply.error().message, "SOCKET_RAW_LOG_DISABLED") << c.name;
        }
    }
    EXPECT_EQ(*call("socket_raw_log_is_enabled"), false);
    auto unknown = call("socket_raw_log_clear");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Command socket_raw_log_clear not found");

    // The application's own catalogue declares just these two events, compared in order. The
    // payload is read with spelling(), the catalogue's own form, and not as TypeScript.
    std::vector<std::pair<std::string, std::string>> events;
    for (const auto& event : own.catalogue().events) events.emplace_back(event.wire_name, event.payload.spelling());
    EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{
                          {"tessary-browser-loading-changed", "BrowserLoadingChanged"},
                          {"tessary-module-window-closed", "string"}}));
}

}  // namespace
}  // namespace orvia_lib::testing
