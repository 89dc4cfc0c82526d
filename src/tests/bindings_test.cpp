// The interface's bindings cover every command our own plugins answer, by the names the
// capability set lists, and nothing else.

#include "src/bindings.hpp"

#include "context/commands.hpp"
#include "platform/shell/bindings.hpp"

#include <gmock/gmock.h>

#include <algorithm>

namespace orvia_lib {
namespace {

TEST(Bindings, EveryOwnPluginIsTypedByExactlyTheCommandsItAnswers) {
    const auto catalogues = interface_catalogues();
    for (const auto& plugin : orvia::context::commands::OWN_PLUGINS) {
        SCOPED_TRACE(plugin.name);
        auto found = std::find_if(catalogues.begin(), catalogues.end(),
                                  [&](const orvia::shell::PluginCatalogue& c) { return c.plugin == plugin.name; });
        ASSERT_NE(found, catalogues.end());
        std::vector<std::string> typed, answered(plugin.handled.begin(), plugin.handled.end());
        for (const auto& command : found->commands) typed.push_back(command.name);
        EXPECT_THAT(typed, ::testing::UnorderedElementsAreArray(answered));
    }
    const auto untyped = untyped_plugin_names();
    for (const auto& plugin : orvia::context::commands::OWN_PLUGINS)
        EXPECT_THAT(untyped, ::testing::Not(::testing::Contains(std::string(plugin.name))));
    EXPECT_THAT(untyped, ::testing::Contains("event"));
}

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
