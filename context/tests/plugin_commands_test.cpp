// Each own plugin's command table against its permission manifest. The lists come from
// context/commands/<plugin>.txt through the generated header that the plugins' command tables are
// checked against too: a command without a permission fails the build already (the generator
// refuses it), a permission without a command fails here.
#include <gtest/gtest.h>

#include <set>

#include "context/app_context.hpp"
#include "context/commands.hpp"
#include "context/tests/testing.hpp"

namespace orvia::context {
namespace {

std::set<std::string> as_set(std::span<const std::string_view> list) { return {list.begin(), list.end()}; }

TEST(PluginCommands, EveryManifestCommandHasABodyExceptTheListedOnes) {
    const auto reference = testing::read_json(ORVIA_CONTEXT_DIR "/tests/data/reference-tables.json");
    const std::set<std::string> misc_without_body = reference["misc_without_body"].get<std::set<std::string>>();
    for (const auto& plugin : commands::k_own_plugins) {
        const auto manifest = as_set(plugin.manifest);
        const auto handled = as_set(plugin.handled);
        std::set<std::string> without_body;
        std::set_difference(manifest.begin(), manifest.end(), handled.begin(), handled.end(),
                            std::inserter(without_body, without_body.end()));
        if (plugin.name == "misc") {
            EXPECT_EQ(without_body, misc_without_body);
        } else {
            EXPECT_TRUE(without_body.empty()) << plugin.name << ": " << *without_body.begin();
        }
        EXPECT_TRUE(std::includes(manifest.begin(), manifest.end(), handled.begin(), handled.end())) << plugin.name;
    }
}

TEST(PluginCommands, GrantedAndHandledDifferOnlyWhereListed) {
    auto built = build_app_context(AssetTable::embedded());
    ASSERT_TRUE(built.ok());
    const CallOrigin main{"main", "main", "app://localhost/main", true};
    const auto reference = testing::read_json(ORVIA_CONTEXT_DIR "/tests/data/reference-tables.json");
    const auto not_granted = reference["misc_handled_not_granted"].get<std::set<std::string>>();
    for (const auto& plugin : commands::k_own_plugins) {
        for (auto command : plugin.handled) {
            const bool granted = built->capabilities.check(plugin.name, command, main).ok();
            const bool listed = plugin.name == "misc" && not_granted.count(std::string(command));
            EXPECT_EQ(granted, !listed) << plugin.name << "|" << command;
        }
    }
}

// How a plugin's table is held to its list at compile time.
static_assert(commands::same_names(commands::helloworld, std::array<std::string_view, 1>{"ping"}));
static_assert(!commands::same_names(commands::trayv2, std::array<std::string_view, 2>{"ping", "get_locale"}));

}  // namespace
}  // namespace orvia::context
