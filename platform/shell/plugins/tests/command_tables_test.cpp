// Every command each stock plugin's permission manifest names reaches a handler: none of them
// answers "Command <name> not found". A plugin without a manifest has no commands.
#include "platform/shell/plugins/autostart/lib.hpp"
#include "platform/shell/plugins/clipboard-manager/lib.hpp"
#include "platform/shell/plugins/deep-link/lib.hpp"
#include "platform/shell/plugins/dialog/lib.hpp"
#include "platform/shell/plugins/global-shortcut/lib.hpp"
#include "platform/shell/plugins/http/lib.hpp"
#include "platform/shell/plugins/nspanel/lib.hpp"
#include "platform/shell/plugins/opener/lib.hpp"
#include "platform/shell/plugins/os/lib.hpp"
#include "platform/shell/plugins/prevent-default/lib.hpp"
#include "platform/shell/plugins/process/lib.hpp"
#include "platform/shell/plugins/shell/lib.hpp"
#include "platform/shell/plugins/single-instance/lib.hpp"
#include "platform/shell/plugins/store/lib.hpp"
#include "platform/shell/plugins/tests/harness.hpp"
#include "platform/shell/plugins/updater/lib.hpp"
#include "platform/shell/plugins/window-state/lib.hpp"

namespace orvia::shell {
namespace {

// Used twice below: to grant every command and then to call it. A command added to a manifest has
// to be added here too, or the test does not notice that its handler is missing.
const std::map<std::string, std::vector<std::string>> MANIFEST_COMMANDS{
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"clipboard-manager", {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}},
    {"deep-link", {"get_current", "is_registered", "register", "unregister"}},
    {"dialog", {"message", "open", "save"}},
    {"global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}},
    {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
    {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
    {"os", {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"}},
    {"process", {"exit", "restart"}},
    {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}},
    {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
               "save", "set", "values"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"window-state", {"filename", "restore_state", "save_window_state"}},
};

// Adds nothing to PluginTest but a name for the tests; each test gets its own home, application
// and driver.
class CommandTables : public stock::testing::PluginTest {};

// Grants every command in the table, so that a call is not turned away for lack of permission,
// then calls each one and looks only at whether the error speaks of something not found. Success
// and other errors both pass.
TEST_F(CommandTables, EveryManifestCommandHasAHandler) {
    Builder builder;
    single_instance::Options instance;
    // Inside the test's home, so the single-instance plugin does not work in a folder shared with
    // other runs.
    instance.folder = home.path() / "instance";
    ::mkdir(instance.folder->profile.c_str(), 0700);
    // The registration order of the application, stock plugins only.
    builder.plugin(single_instance::init({}, instance));
    builder.plugin(nspanel::init());
    builder.plugin(dialog::init());
    builder.plugin(store::init());
    builder.plugin(os::init());
    builder.plugin(opener::init());
    builder.plugin(updater::init());
    builder.plugin(window_state::init());
    builder.plugin(deep_link::init({false, std::vector<std::string>{"/usr/bin/orvia"}}));
    builder.plugin(clipboard_manager::init());
    builder.plugin(shell_commands::init());
    builder.plugin(http::init());
    builder.plugin(process::init());
    builder.plugin(global_shortcut::init());
    builder.plugin(autostart::init());
    builder.plugin(prevent_default::init());
    // Grant keys and command names have the same form, for example "plugin:store|get" from the set
    // "store" and the command "get".
    std::vector<std::string> granted;
    for (const auto& [set, commands] : MANIFEST_COMMANDS)
        for (const auto& command : commands) granted.push_back("plugin:" + set + "|" + command);
    // Takes the builder over, so all plugins must be registered before this.
    build(std::move(builder), granted);

    for (const auto& [set, commands] : MANIFEST_COMMANDS) {
        for (const auto& command : commands) {
            if (set == "process") continue;  // would end the test; exit has its own test below
            // The arguments are an empty object, so a handler that needs some may refuse. Such a
            // refusal is fine here: it shows that the call got as far as a handler.
            auto reply = call("plugin:" + set + "|" + command, nlohmann::json::object());
            if (!reply.ok()) {
                // Searches the whole message, so a handler's own error that contains "not found"
                // would fail the test as well.
                EXPECT_EQ(reply.error().message.find("not found"), std::string::npos) << set << "|" << command;
            }
        }
    }
    // These plugins have no entry in the table, and the names are not granted either. Only the
    // failure is checked, not its text.
    for (const char* nameless : {"plugin:nspanel|anything", "plugin:prevent-default|anything",
                                 "plugin:single-instance|anything"}) {
        auto reply = driver->invoke_as({"main", "main", "orvia-ui://localhost/", true}, nameless);
        ASSERT_FALSE(reply.ok());
    }
}

// Registers the process plugin alone, as the call ends the application that the driver runs.
TEST_F(CommandTables, ExitEndsWithTheGivenCode) {
    Builder builder;
    builder.plugin(process::init());
    build(std::move(builder), {"plugin:process|exit"});
    ASSERT_TRUE(call("plugin:process|exit", {{"code", 3}}).ok());
    // The command's reply comes first and the exit code may follow later, so the driver is pumped
    // until it has one.
    ASSERT_TRUE(driver->pump_until([&] { return driver->exit_code().has_value(); }));
    EXPECT_EQ(driver->exit_code(), 3);
}

}  // namespace
}  // namespace orvia::shell
