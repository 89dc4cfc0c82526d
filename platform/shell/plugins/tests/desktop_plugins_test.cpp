// Autostart, opener, and the plugins that answer from data or refuse.
#include <boost/asio/io_context.hpp>

#include "platform/shell/plugins/autostart/lib.hpp"
#include "platform/shell/plugins/clipboard-manager/lib.hpp"
#include "platform/shell/plugins/dialog/lib.hpp"
#include "platform/shell/plugins/global-shortcut/lib.hpp"
#include "platform/shell/plugins/http/lib.hpp"
#include "platform/shell/plugins/http/tests/loopback_server.hpp"
#include "platform/shell/plugins/nspanel/lib.hpp"
#include "platform/shell/plugins/opener/lib.hpp"
#include "platform/shell/plugins/os/lib.hpp"
#include "platform/shell/plugins/prevent-default/lib.hpp"
#include "platform/shell/plugins/process/lib.hpp"
#include "platform/shell/plugins/shell/lib.hpp"
#include "platform/shell/plugins/tests/harness.hpp"
#include "platform/shell/plugins/updater/lib.hpp"

#include <algorithm>

namespace orvia::shell {
namespace {

using stock::testing::slurp;
using stock::testing::spill;

// Turns command names into grant keys: keys("os", {"arch"}) gives "plugin:os|arch". The list is
// taken by value and rewritten in place.
std::vector<std::string> keys(const std::string& set, std::vector<std::string> commands) {
    for (auto& command : commands) command = "plugin:" + set + "|" + command;
    return commands;
}

class DesktopPlugins : public stock::testing::PluginTest {
protected:
    void start() {
        // A stand-in for xdg-open that records what it was asked to open.
        // Written aside and renamed, so the test never reads a half-written record.
        const std::string record = (home / "opened").string();
        // `$$` is the script's process id, so the text first goes to a name such as "opened.123"
        // and appears as "opened" only when complete. printf ends it with a line break, which is
        // why the expected texts below end in "\n".
        spill(home / "fake-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" > " + record + ".$$\nmv " + record + ".$$ " + record + "\n");
        // The script needs the execute bit to be started as a program.
        std::filesystem::permissions(home / "fake-open", std::filesystem::perms::owner_all);
        opener::Options opener_options;
        opener_options.settings.program = (home / "fake-open").string();

        Builder builder;
        builder.plugin(nspanel::init());
        builder.plugin(opener::init(opener_options));
        builder.plugin(updater::init());
        builder.plugin(os::init());
        builder.plugin(clipboard_manager::init());
        builder.plugin(dialog::init());
        // Gets the same settings as the opener plugin, so addresses opened through "shell" end in
        // the same record.
        builder.plugin(shell_commands::init(opener_options.settings));
        builder.plugin(http::init());
        builder.plugin(process::init());
        builder.plugin(global_shortcut::init());
        builder.plugin(autostart::init());
        // An arbitrary mark for the test: AnswersFromDataAndClearRefusals expects this number back
        // from the plugin and in the backend's requests.
        builder.plugin(prevent_default::init(1023));
        std::vector<std::string> granted;
        // Only what is listed here may be called by the page; a test that uses another command
        // must add it, or the call is refused before its handler runs.
        for (auto list : {keys("autostart", {"enable", "disable", "is_enabled"}),
                          keys("opener", {"open_url", "open_path", "reveal_item_in_dir"}),
                          keys("updater", {"check", "download", "install", "download_and_install"}),
                          keys("os", {"platform", "os_type", "family", "arch", "exe_extension", "version", "locale"}),
                          keys("clipboard-manager", {"read_image", "write_text"}), keys("dialog", {"open"}),
                          keys("shell", {"open"}), keys("process", {"exit"}),
                          keys("global-shortcut", {"register", "is_registered", "unregister_all"}),
                          keys("http", {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"})})
            granted.insert(granted.end(), list.begin(), list.end());
        // Comes last, since it takes the builder over and starts the application.
        build(std::move(builder), granted);
    }
    std::string opened() {
        // The opener runs as a process of its own, so its record can appear after the command has
        // replied. The record is not removed afterwards: a second open in the same test would find
        // the first one and not wait.
        driver->pump_until([&] { return std::filesystem::exists(home / "opened"); });
        return slurp(home / "opened");
    }
};

TEST_F(DesktopPlugins, LaunchAtLoginOnAndOff) {
    start();
    // The harness points XDG_CONFIG_HOME at "config" in the temporary home; the file is named
    // after the identifier "app.orvia" given there.
    const auto entry = home.path() / "config" / "autostart" / "app.orvia.desktop";
    EXPECT_EQ(call("plugin:autostart|is_enabled").value(), JsonValue(false));
    ASSERT_TRUE(call("plugin:autostart|enable").ok());
    // The entry shows the product name from the harness, not the identifier or the package name.
    EXPECT_NE(slurp(entry).find("Name=Talvoro\n"), std::string::npos);
    EXPECT_EQ(call("plugin:autostart|is_enabled").value(), JsonValue(true));
    // The start-up hook turns it off at every start, whether it was on or not.
    EXPECT_TRUE(autostart::disable(handle()).ok());
    EXPECT_FALSE(std::filesystem::exists(entry));
    // The entry is already gone, and turning it off again must still succeed.
    EXPECT_TRUE(autostart::disable(handle()).ok());
}

TEST_F(DesktopPlugins, OpenerKeepsToItsScopes) {
    start();
    ASSERT_TRUE(call("plugin:opener|open_url", {{"url", "https://orvia.test/help"}}).ok());
    // Waits for the record, so the accepted address is known to have reached the program before
    // the refusals are tried.
    EXPECT_EQ(opened(), "https://orvia.test/help\n");

    auto refused = call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Not allowed to open url file:///etc/passwd");
    // The address would do by itself; it is the "with" argument that causes the refusal, and the
    // message names the application asked for.
    refused = call("plugin:opener|open_url", {{"url", "https://orvia.test"}, {"with", "sh"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "opening with a chosen application is not supported on this platform: sh");

    // A path that does not exist is reported with the system's own error, ENOENT, number 2.
    auto missing = call("plugin:opener|reveal_item_in_dir", {{"paths", {(home / "missing").string()}}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(DesktopPlugins, ShellOpensOnlyWebMailAndPhoneAddresses) {
    start();
    ASSERT_TRUE(call("plugin:shell|open", {{"path", "mailto:help@orvia.test"}}).ok());
    EXPECT_EQ(opened(), "mailto:help@orvia.test\n");
    // The last one has an accepted scheme but nothing after it, so a check of the prefix alone
    // would let it pass.
    for (const char* address : {"/bin/sh", "file:///etc/passwd", "javascript:alert(1)", "https://"}) {
        auto refused = call("plugin:shell|open", {{"path", address}});
        ASSERT_FALSE(refused.ok()) << address;
        EXPECT_EQ(refused.error().message,
                  std::string("Not allowed to open ") + address + ": only mailto:, tel:, http:// and https:// addresses");
    }
}

TEST_F(DesktopPlugins, AnswersFromDataAndClearRefusals) {
    start();
    EXPECT_EQ(call("plugin:os|platform").value(), JsonValue("linux"));
    EXPECT_EQ(call("plugin:os|family").value(), JsonValue("unix"));
    EXPECT_EQ(call("plugin:os|exe_extension").value(), JsonValue(""));
    // Without an endpoint nothing can be asked: an error, not "no update".
    auto check = call("plugin:updater|check");
    ASSERT_FALSE(check.ok());
    EXPECT_EQ(check.error().message, "no update endpoint is configured");
    // Registering is refused on this platform, yet asking and clearing still answer: nothing is
    // registered, and there is nothing to undo.
    EXPECT_EQ(call("plugin:global-shortcut|is_registered", {{"shortcut", "CmdOrCtrl+K"}}).value(), JsonValue(false));
    EXPECT_TRUE(call("plugin:global-shortcut|unregister_all").ok());
    EXPECT_EQ(prevent_default::blocked(handle()), 1023u);
    // The plugin knowing the number is not enough; the request log shows that it was also handed
    // to the backend.
    auto requests = driver->backend().requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "blocked-behaviours 1023"), requests.end())
        << "the backend was never given the blocked behaviours";

    struct Refusal {
        const char* command;
        std::string error;
    };
    for (const Refusal& r : {Refusal{"plugin:clipboard-manager|write_text", "clipboard-manager|write_text is not supported on this platform"},
                             Refusal{"plugin:clipboard-manager|read_image", "clipboard-manager|read_image is not supported on this platform"},
                             Refusal{"plugin:dialog|open", "dialog|open is not supported on this platform"},
                             Refusal{"plugin:global-shortcut|register", "global-shortcut|register is not supported on this platform"}}) {
        // All four get the same argument, whether it fits the command or not, since the refusal
        // does not depend on it.
        auto reply = call(r.command, {{"text", "x"}});
        ASSERT_FALSE(reply.ok()) << r.command;
        EXPECT_EQ(reply.error().message, r.error);
    }
}

// Follows one request through its steps: fetch returns a rid, fetch_send turns it into a response
// with a rid of its own, and fetch_read_body takes that second rid.
TEST_F(DesktopPlugins, FetchThroughTheCommands) {
    start();
    // Sends the request body back behind "echo:", so the reply proves that the body arrived.
    http::testing::LoopbackServer server([](const http::testing::SeenRequest& request) {
        return http::testing::reply(200, "OK", "echo:" + request.body, "X-Kind: test\r\n");
    });
    // Bodies travel as arrays of byte values: 104 and 105 are "h" and "i".
    auto rid = call("plugin:http|fetch", {{"clientConfig", {{"method", "POST"}, {"url", server.url("/echo")},
                                                            {"headers", {{"X-A", "1"}}}, {"data", {104, 105}}}}});
    ASSERT_TRUE(rid.ok()) << rid.error().message;
    auto response = call("plugin:http|fetch_send", {{"rid", *rid}});
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ((*response)["status"], 200);
    EXPECT_EQ((*response)["statusText"], "OK");
    auto body = call("plugin:http|fetch_read_body", {{"rid", (*response)["rid"]}});
    ASSERT_TRUE(body.ok());
    // Seven bytes: "echo:" from the server and the "hi" that was sent.
    EXPECT_EQ(*body, JsonValue::array({'e', 'c', 'h', 'o', ':', 'h', 'i'}));
    EXPECT_FALSE(call("plugin:http|fetch_read_body", {{"rid", (*response)["rid"]}}).ok());  // read once

    // The refusal comes from fetch itself, so no rid is handed out and there is nothing to send.
    auto refused = call("plugin:http|fetch", {{"clientConfig", {{"url", "http://192.0.2.1/"}}}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "url not allowed on the configured scope: http://192.0.2.1/");
}

}  // namespace
}  // namespace orvia::shell
