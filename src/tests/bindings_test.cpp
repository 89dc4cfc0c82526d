// The interface's bindings cover every command our own plugins answer, by the names the
// capability set lists, and nothing else; and every event the application emits.

#include "src/bindings.hpp"

#include "context/commands.hpp"
#include "platform/shell/bindings.hpp"
#include "plugins/auth-server/lib.hpp"
#include "plugins/gateway/commands.hpp"
#include "plugins/misc/commands.hpp"
#include "plugins/trayv2/lib.hpp"
#include "plugins/voice/events.hpp"
#include "plugins/windows/commands.hpp"
#include "src/commands.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace orvia_lib {
namespace {

// Compares two lists kept apart: the commands each plugin handles, from OWN_PLUGINS, and the
// commands in the catalogue of the same name. A command added to one side only fails here, and so
// does a plugin without a catalogue.
TEST(Bindings, EveryOwnPluginIsTypedByExactlyTheCommandsItAnswers) {
    const auto catalogues = interface_catalogues();
    for (const auto& plugin : orvia::context::commands::OWN_PLUGINS) {
        SCOPED_TRACE(plugin.name);
        // The search must succeed before the result is used, hence the ASSERT: going on with end()
        // would dereference an invalid iterator.
        auto found = std::find_if(catalogues.begin(), catalogues.end(),
                                  [&](const orvia::shell::PluginCatalogue& c) { return c.plugin == plugin.name; });
        ASSERT_NE(found, catalogues.end());
        // Order is free but the counts must agree, so a command typed twice fails as well.
        std::vector<std::string> typed, answered(plugin.handled.begin(), plugin.handled.end());
        for (const auto& command : found->commands) typed.push_back(command.name);
        EXPECT_THAT(typed, ::testing::UnorderedElementsAreArray(answered));
    }
    // A plugin name may stand in the catalogues or in the untyped list, not in both; a typed
    // plugin left in the untyped list would otherwise go unnoticed.
    const auto untyped = untyped_plugin_names();
    for (const auto& plugin : orvia::context::commands::OWN_PLUGINS)
        EXPECT_THAT(untyped, ::testing::Not(::testing::Contains(std::string(plugin.name))));
    // The shell's command sets the interface calls are typed too.
    for (const char* typed_stock : {"event", "autostart", "updater", "deep-link"})
        EXPECT_THAT(untyped, ::testing::Not(::testing::Contains(std::string(typed_stock))));
}

// Every event the application emits, with its payload: the keys our plugins emit through, and
// the events of the bindings, are the same list.
TEST(Bindings, EveryEmittedEventIsDeclaredWithItsPayload) {
    // Wire name and TypeScript payload of each event. A new event needs a row here as well as its
    // catalogue entry, because the comparison with the declared events below is exact in both
    // directions, apart from order.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"tessary-browser-loading-changed", "BrowserLoadingChanged"},
        {"tessary-module-window-closed", "string"},
        {"menu:show-about", "null"},
        {"menu:open-settings", "null"},
        {"menu:check-update", "null"},
        {"app-request-exit", "null"},
        {"gateway:status-changed", "GatewayInfo"},
        {"app-exit-started", "null"},
        {"plugin:windows:navigate", "Navigate"},
        {"plugin:windows:window-destroyed", "WindowDestroyed"},
        {"plugin:windows:main-window-state", "MainWindowState"},
        {"plugin:windows:window-state-changed", "WindowStateChanged"},
        {"plugin:misc:watched-path-changed", "WatchedPathChanged"},
        {"recording://state-changed", "RecordingStateChanged"},
        {"recording://amplitude-changed", "AmplitudePayload"},
        {"recording://warning", "RecordingWarning"},
        {"recording://error", "string"},
        {"speech://state-changed", "SpeechTranscriptionStateChanged"},
        {"speech://amplitude-changed", "AmplitudePayload"},
        {"speech://error", "string"},
        {"auth-server://callback", "AuthCallbackPayload"},
        {"deep-link://new-url", "string[]"},
    };
    std::vector<std::pair<std::string, std::string>> declared;
    for (const auto& catalogue : interface_catalogues())
        for (const auto& event : catalogue.events) declared.emplace_back(event.wire_name, event.payload.typescript());
    EXPECT_THAT(declared, ::testing::UnorderedElementsAreArray(expected));

    const std::vector<std::string> keys = {
        app_events().browser_loading_changed.name(), app_events().module_window_closed.name(),
        trayv2::tray_events().show_about.name(), trayv2::tray_events().open_settings.name(),
        trayv2::tray_events().check_update.name(), trayv2::tray_events().request_exit.name(),
        gateway::events().status_changed.name(), gateway::events().exit_started.name(),
        windows::events().navigate.name(), windows::events().window_destroyed.name(),
        windows::events().main_window_state.name(), windows::events().window_state_changed.name(),
        misc::events().watched_path_changed.name(),
        voice::events().recording_state_changed.name(), voice::events().recording_amplitude_changed.name(),
        voice::events().recording_warning.name(), voice::events().recording_error.name(),
        voice::events().speech_state_changed.name(), voice::events().speech_amplitude_changed.name(),
        voice::events().speech_error.name(),
        auth_server::events().callback.name(),
    };
    // The same table is checked a third time in the generated text, which shows that the generator
    // neither drops an event nor changes its payload on the way.
    const auto text = orvia::shell::typescript_bindings(interface_catalogues(), untyped_plugin_names());
    for (const auto& [name, payload] : expected) {
        // The whole line is matched, with indent, semicolon and line feed: "menu:show-about" must
        // appear as two spaces, the quoted name, a colon, a space and "null;". A longer payload
        // type that merely begins the same way does not pass.
        EXPECT_THAT(text, ::testing::HasSubstr("  \"" + name + "\": " + payload + ";\n"));
    }
    // This check goes one way: each key must have a row in the table, but a row without a key is
    // not reported. A key added to a plugin is therefore covered only once it is also listed in
    // `keys`.
    for (const auto& key : keys)
        EXPECT_THAT(expected, ::testing::Contains(::testing::Key(key)));
    // Listening takes the declared names only.
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("(event: string,")));
}

// Samples the generated file for each kind of declaration: a command with arguments, one without,
// whose arguments are `Record<string, never>`, an enumeration written as a union of strings, an
// event, and a command of the application itself, which has no plugin prefix.
TEST(Bindings, DeclarationFileTypesCommandsArgumentsAndEvents) {
    const auto text = orvia::shell::typescript_bindings(interface_catalogues(), untyped_plugin_names());
    for (const char* expected : {
             R"("plugin:gateway|workspace_apply_directory": { args: {)",
             "    directory: string;",
             R"("plugin:gateway|get_gateway_info": { args: Record<string, never>; result: GatewayInfo };)",
             R"(export type GatewayStatus = "stopped" | "starting" | "running" | "error";)",
             R"("gateway:status-changed": GatewayInfo;)",
             R"("frontend_log": { args: {)",
         })
        EXPECT_THAT(text, ::testing::HasSubstr(expected));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("differs from the one above")));
}

}  // namespace
}  // namespace orvia_lib
