// The permission table as the program carries it, against the reference table, whose counts were
// taken apart from the manifests (context/tools/derive_tables.py) so that a slip in either shows:
// counts per manifest, the naming rule and its listed exceptions, and the orders that callers may
// rely on.
#include <gtest/gtest.h>

#include <regex>

#include "context/app_context.hpp"
#include "context/tests/testing.hpp"

namespace orvia::context {
namespace {

const nlohmann::json& reference() {
    // The static local is parsed on the first call and then shared, so the returned reference
    // stays valid for every test.
    static const auto doc = testing::read_json(ORVIA_CONTEXT_DIR "/tests/data/reference-tables.json");
    return doc;
}

const AppContext& context() {
    static const AppContext c = [] {
        auto built = build_app_context(AssetTable::embedded());
        // A helper that returns a reference cannot use the ASSERT macros, so a failed build ends
        // the whole run here instead of handing the tests an empty context.
        if (!built) std::abort();
        return std::move(*built);
    }();
    return c;
}

// Turns a command name into the form used in permission identifiers: "get_git_hash" becomes
// "get-git-hash".
std::string slug(std::string command) {
    std::replace(command.begin(), command.end(), '_', '-');
    return command;
}

// The commands a manifest names: those with an "allow-<slug>" and "deny-<slug>" pair.
std::vector<std::string> commands_of(const PermissionManifest& m) {
    // Only the allow side is read here; the naming-rule test below checks that the deny partner
    // exists. The name must agree with the command it carries, so dialog's "allow-ask", which
    // carries "message", is not counted: "message" differs from "ask". The 6 is the length of
    // "allow-".
    std::vector<std::string> out;
    for (const auto& [id, p] : m.permissions)
        if (id.rfind("allow-", 0) == 0 && p.allowed_commands.size() == 1 && slug(p.allowed_commands[0]) == id.substr(6))
            out.push_back(p.allowed_commands[0]);
    return out;
}

TEST(Manifests, CountsPerManifestMatchTheReference) {
    const auto& table = context().permissions;
    const auto& expected = reference()["manifests"];
    // Equal sizes, together with finding every expected name in the loop, prove that both sides
    // hold exactly the same manifests.
    ASSERT_EQ(table.size(), expected.size());
    std::size_t own_commands = 0, own_permissions = 0, own_members = 0, shell_permissions = 0;
    // Splits the sums in two: these manifests feed the three own_ totals, and the permissions of
    // every other manifest go into shell_permissions.
    const std::set<std::string> own{"auth-server", "gateway", "helloworld", "misc", "trayv2", "voice", "windows"};
    for (const auto& [name, counts] : expected.items()) {
        // Fatal, because at() on the next line would throw for a missing name.
        ASSERT_TRUE(table.count(name)) << name;
        const auto& m = table.at(name);
        EXPECT_EQ(commands_of(m).size(), counts["commands"].get<std::size_t>()) << name;
        EXPECT_EQ(m.permissions.size(), counts["permissions"].get<std::size_t>()) << name;
        // Fatal, because the default set is dereferenced right after.
        ASSERT_TRUE(m.default_set.has_value()) << name;
        EXPECT_EQ(m.default_set->permissions.size(), counts["default_members"].get<std::size_t>()) << name;
        if (own.count(name)) {
            own_commands += commands_of(m).size();
            own_permissions += m.permissions.size();
            own_members += m.default_set->permissions.size();
        } else {
            shell_permissions += m.permissions.size();
        }
    }
    // The totals are separate figures in the reference, so they also catch a manifest that was
    // counted in the wrong group.
    const auto& totals = reference()["manifest_totals"];
    EXPECT_EQ(own_commands, totals["own_commands"].get<std::size_t>());
    EXPECT_EQ(own_permissions, totals["own_permissions"].get<std::size_t>());
    EXPECT_EQ(own_members, totals["own_default_members"].get<std::size_t>());
    EXPECT_EQ(shell_permissions, totals["shell_permissions"].get<std::size_t>());
}

TEST(Manifests, EveryPermissionFollowsTheNamingRuleExceptTheListedOnes) {
    // Lower-case words and digits joined by single hyphens, with no empty word and no trailing
    // hyphen. A one-letter word passes, as in "allow-window-traffic-light-center-y".
    static const std::regex kebab("^(allow|deny)-[a-z0-9]+(-[a-z0-9]+)*$");
    // The dialog entries carry the command "message" instead of the one their name suggests, and
    // the opener entry carries a scope and no command. A new permission that breaks the rule has
    // to be added here, or the test fails.
    const std::set<std::pair<std::string, std::string>> exceptions{
        {"dialog", "allow-ask"}, {"dialog", "allow-confirm"}, {"dialog", "deny-ask"}, {"dialog", "deny-confirm"},
        {"opener", "allow-default-urls"}};
    for (const auto& [name, m] : context().permissions) {
        for (const auto& [id, p] : m.permissions) {
            EXPECT_EQ(id, p.identifier);
            EXPECT_TRUE(std::regex_match(id, kebab)) << name << " " << id;
            EXPECT_FALSE(p.description || p.platforms || p.version || p.denied_scope) << name << " " << id;
            // The checks above hold for the exceptions too, so the skip has to come after them.
            if (exceptions.count({name, id})) continue;
            EXPECT_FALSE(p.allowed_scope) << name << " " << id;
            const bool allow = id.rfind("allow-", 0) == 0;
            const auto& commands = allow ? p.allowed_commands : p.denied_commands;
            const auto& other = allow ? p.denied_commands : p.allowed_commands;
            // Fatal, because commands[0] is read below.
            ASSERT_EQ(commands.size(), 1u) << name << " " << id;
            EXPECT_TRUE(other.empty()) << name << " " << id;
            // 6 and 5 are the lengths of "allow-" and "deny-", so "deny-ping" leaves "ping" to
            // compare with the slug of its command.
            EXPECT_EQ(id.substr(allow ? 6 : 5), slug(commands[0])) << name;
            // Its pair is there too.
            EXPECT_TRUE(m.permissions.count((allow ? "deny-" : "allow-") + slug(commands[0]))) << name << " " << id;
        }
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->description, "");
        EXPECT_TRUE(m.permission_sets.empty());
        EXPECT_FALSE(m.global_scope_schema);
        // Searches the whole member rather than its start, since a member may carry a manifest
        // prefix, as "core:path:default" does. A default set must never deny anything.
        for (const auto& member : m.default_set->permissions) EXPECT_EQ(member.find("deny-"), std::string::npos);
    }
}

TEST(Manifests, ExceptionsAndOrdersAreAsListed) {
    const auto& t = context().permissions;
    const auto& dialog = t.at("dialog");
    for (const char* id : {"allow-ask", "allow-confirm"})
        EXPECT_EQ(dialog.permission(id)->allowed_commands, std::vector<std::string>{"message"});
    for (const char* id : {"deny-ask", "deny-confirm"})
        EXPECT_EQ(dialog.permission(id)->denied_commands, std::vector<std::string>{"message"});
    const auto* urls = t.at("opener").permission("allow-default-urls");
    ASSERT_TRUE(urls && urls->allowed_scope);
    // Comparing the dumped text pins the order of the entries as well as their content.
    EXPECT_EQ(nlohmann::json(*urls->allowed_scope).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    EXPECT_TRUE(urls->allowed_commands.empty() && urls->denied_commands.empty());

    // The core manifest has no permissions of its own; its default set only gathers the default
    // sets of other manifests. The expected order is not alphabetical, so sorting the members
    // would fail here.
    EXPECT_TRUE(t.at("core").permissions.empty());
    EXPECT_EQ(t.at("core").default_set->permissions,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    // First and last members stand for the order of these longer lists, whose sizes are checked
    // against the reference above.
    EXPECT_EQ(t.at("misc").default_set->permissions.back(), "allow-set-prevent-system-sleep");
    EXPECT_EQ(t.at("misc").default_set->permissions.front(), "allow-get-git-hash");
    EXPECT_EQ(t.at("windows").default_set->permissions.back(), "allow-window-set-dock-visibility");
    // The default set exists but grants nothing, which differs from a manifest without a default
    // set.
    EXPECT_TRUE(t.at("clipboard-manager").default_set->permissions.empty());
    EXPECT_TRUE(t.at("global-shortcut").default_set->permissions.empty());

    // Slugs keep digits and one-letter words.
    EXPECT_TRUE(t.at("misc").permission("allow-md5-hash"));
    EXPECT_TRUE(t.at("misc").permission("allow-write-base64-file"));
    EXPECT_TRUE(t.at("windows").permission("allow-window-traffic-light-center-y"));

    // Same identifier, different manifests, different permissions.
    EXPECT_EQ(t.at("helloworld").permission("allow-ping")->allowed_commands, std::vector<std::string>{"ping"});
    EXPECT_EQ(t.at("trayv2").permission("allow-ping")->allowed_commands, std::vector<std::string>{"ping"});
    // permission() returns a pointer, so this compares addresses: both entries allow "ping", yet
    // each manifest must own a separate object.
    EXPECT_NE(t.at("helloworld").permission("allow-ping"), t.at("trayv2").permission("allow-ping"));

    // Byte order, shorter prefix first.
    std::vector<std::string> names;
    for (const auto& [name, m] : t) names.push_back(name);
    // std::string compares byte by byte and puts a prefix before its extensions, so "core" comes
    // ahead of "core:app".
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_LT(std::find(names.begin(), names.end(), "core"), std::find(names.begin(), names.end(), "core:app"));
}

}  // namespace
}  // namespace orvia::context
