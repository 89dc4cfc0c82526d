// Each own plugin's command table against its list and its permission manifest. The lists come
// from context/commands/<plugin>.txt through the generated header: a listed command without a
// permission fails the build already (the generator refuses it), a permission without a listed
// command fails here, and so does a table that registers other names than its list.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "context/app_context.hpp"
#include "context/commands.hpp"
#include "context/tests/testing.hpp"
#include "platform/shell/plugin.hpp"
#include "plugins/auth-server/lib.hpp"
#include "plugins/gateway/lib.hpp"
#include "plugins/helloworld/lib.hpp"
#include "plugins/misc/lib.hpp"
#include "plugins/trayv2/lib.hpp"
#include "plugins/voice/lib.hpp"
#include "plugins/windows/lib.hpp"

namespace orvia::context {
namespace {

// Copies the names into a sorted set, which std::set_difference and std::includes below require of
// their input. Duplicates vanish here, so a test that cares about them must compare sizes itself.
std::set<std::string> as_set(std::span<const std::string_view> list) { return {list.begin(), list.end()}; }

TEST(PluginCommands, EveryManifestCommandHasABodyExceptTheListedOnes) {
    const auto reference = testing::read_json(ORVIA_CONTEXT_DIR "/tests/data/reference-tables.json");
    const std::set<std::string> misc_without_body = reference["misc_without_body"].get<std::set<std::string>>();
    for (const auto& plugin : commands::OWN_PLUGINS) {
        const auto manifest = as_set(plugin.manifest);
        const auto handled = as_set(plugin.handled);
        std::set<std::string> without_body;
        // Leaves the names that the manifest has and the handled list lacks.
        std::set_difference(manifest.begin(), manifest.end(), handled.begin(), handled.end(),
                            std::inserter(without_body, without_body.end()));
        if (plugin.name == "misc") {
            // Equality works both ways: a new gap fails, and so does a command that has gained a
            // body while the reference still lists it as lacking one.
            EXPECT_EQ(without_body, misc_without_body);
        } else {
            // The streamed text is evaluated only when the expectation fails, and then the set has
            // a first element to name.
            EXPECT_TRUE(without_body.empty()) << plugin.name << ": " << *without_body.begin();
        }
        // The opposite direction: a handled command that the manifest does not name could never be
        // granted through it.
        EXPECT_TRUE(std::includes(manifest.begin(), manifest.end(), handled.begin(), handled.end())) << plugin.name;
    }
}

TEST(PluginCommands, GrantedAndHandledDifferOnlyWhereListed) {
    auto built = build_app_context(AssetTable::embedded());
    ASSERT_TRUE(built.ok());
    // Every check uses the main window on the application's own page, so the result speaks for
    // that origin alone.
    const CallOrigin main{"main", "main", "app://localhost/main", true};
    const auto reference = testing::read_json(ORVIA_CONTEXT_DIR "/tests/data/reference-tables.json");
    const auto not_granted = reference["misc_handled_not_granted"].get<std::set<std::string>>();
    for (const auto& plugin : commands::OWN_PLUGINS) {
        for (auto command : plugin.handled) {
            const bool granted = built->capabilities.check(plugin.name, command, main).ok();
            // Only misc may have handled commands without a grant. The name is converted because
            // the set is keyed by std::string and does not look up a string_view.
            const bool listed = plugin.name == "misc" && not_granted.count(std::string(command));
            // Fails both when an unlisted command is refused and when a listed one turns out to be
            // granted.
            EXPECT_EQ(granted, !listed) << plugin.name << "|" << command;
        }
    }
}

// Pairs a plugin's name with the function that builds it, so that each plugin is created inside
// its own test and not while the table is set up.
struct RealPlugin {
    std::string_view name;
    std::function<std::unique_ptr<shell::Plugin>()> init;
};

const RealPlugin REAL_PLUGINS[] = {
    {"auth-server", [] { return auth_server::init(); }}, {"gateway", [] { return gateway::init(); }},
    {"helloworld", [] { return helloworld::init(); }},   {"misc", [] { return misc::init(); }},
    {"trayv2", [] { return trayv2::init(); }},           {"voice", [] { return voice::init(); }},
    {"windows", [] { return windows::init(); }},
};

class RegisteredCommands : public ::testing::TestWithParam<RealPlugin> {};

// The names the plugin's init() really registers are its list: none missing, none extra, none twice.
TEST_P(RegisteredCommands, AreTheListedOnes) {
    const RealPlugin& real = GetParam();
    const auto own = std::find_if(commands::OWN_PLUGINS.begin(), commands::OWN_PLUGINS.end(),
                                  [&](const auto& plugin) { return plugin.name == real.name; });
    // Fatal, because own is dereferenced below.
    ASSERT_NE(own, commands::OWN_PLUGINS.end()) << real.name;
    const auto plugin = real.init();
    ASSERT_TRUE(plugin);
    // The name the plugin reports is the one its commands are addressed by, so it has to match the
    // list's spelling, hyphens included.
    EXPECT_EQ(plugin->name(), real.name);
    const std::vector<std::string> registered = plugin->command_names();
    const std::set<std::string> table(registered.begin(), registered.end());
    // The set folds repeated names, so a smaller size than the vector's reveals one registered
    // twice.
    EXPECT_EQ(table.size(), registered.size()) << real.name << ": a name registered twice";
    const auto listed = as_set(own->handled);
    // Two one-way differences instead of one equality check, so that a failure says which side
    // lacks the name.
    std::set<std::string> unlisted, missing;
    std::set_difference(table.begin(), table.end(), listed.begin(), listed.end(),
                        std::inserter(unlisted, unlisted.end()));
    std::set_difference(listed.begin(), listed.end(), table.begin(), table.end(),
                        std::inserter(missing, missing.end()));
    EXPECT_TRUE(unlisted.empty()) << real.name << " registers names its list lacks: "
                                  << ::testing::PrintToString(unlisted);
    EXPECT_TRUE(missing.empty()) << real.name << " registers no command for listed names: "
                                 << ::testing::PrintToString(missing);
}

// The parameterised test covers only what REAL_PLUGINS holds. This check makes a plugin that was
// added to OWN_PLUGINS alone fail instead of going untested.
TEST(RegisteredCommands, EveryOwnPluginIsChecked) {
    std::set<std::string> real, own;
    for (const auto& plugin : REAL_PLUGINS) real.emplace(plugin.name);
    for (const auto& plugin : commands::OWN_PLUGINS) own.emplace(plugin.name);
    EXPECT_EQ(real, own);
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so "auth-server"
// becomes "auth_server".
std::string test_name(const ::testing::TestParamInfo<RealPlugin>& plugin) {
    std::string name(plugin.param.name);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(OwnPlugins, RegisteredCommands, ::testing::ValuesIn(REAL_PLUGINS), test_name);

}  // namespace
}  // namespace orvia::context
