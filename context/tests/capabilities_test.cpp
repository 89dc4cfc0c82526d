// The capability set as the program carries it, against the reference table, and the check that
// the command bridge runs for every call.
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/tests/testing.hpp"

namespace orvia::context {
namespace {

// The file is parsed on the first call and kept for the rest of the run, so the returned reference
// stays valid and later tests do not read it again.
const nlohmann::json& reference() {
    static const auto doc = testing::read_json(ORVIA_CONTEXT_DIR "/tests/data/reference-tables.json");
    return doc;
}

// Builds the whole context once, from the embedded assets, and lends out its capability set. The
// context is static, so the reference outlives each test. A failed build aborts the program, as
// there would be no set to return.
const CapabilitySet& capabilities() {
    static const AppContext c = [] {
        auto built = build_app_context(AssetTable::embedded());
        if (!built) std::abort();
        return std::move(*built);
    }();
    return c.capabilities;
}

// The fields are the window label, the webview label, the page address and whether the page is
// local. The last one decides between local and remote grants.
constexpr CallOrigin MAIN{"main", "main", "app://localhost/main", true};
constexpr CallOrigin REMOTE{"tessary-browser-7", "tessary-browser-content-7", "https://example.com/", false};

TEST(Capabilities, GrantsAndScopesMatchTheReference) {
    const auto& set = capabilities();
    const auto& ref = reference()["capabilities"];
    EXPECT_FALSE(set.application_manifest());
    EXPECT_TRUE(set.denied().empty());

    // Rebuilds the reference's own shape, an array of scope numbers or nulls for each command key.
    // One comparison then covers missing keys, extra keys, the scopes and the order of the grants.
    nlohmann::json granted = nlohmann::json::object();
    std::size_t grants = 0;
    std::map<std::size_t, std::size_t> by_count;
    for (const auto& [key, list] : set.allowed()) {
        auto& scopes = granted[key] = nlohmann::json::array();
        for (const auto& g : list) {
            // A grant without a scope is written as null. Both branches are made json explicitly
            // because the conditional operator needs one common type.
            scopes.push_back(g.scope ? nlohmann::json(*g.scope) : nlohmann::json(nullptr));
            EXPECT_EQ(g.context.kind, GrantContext::Kind::Local) << key;
            ASSERT_EQ(g.windows.size(), 1u) << key;
            EXPECT_EQ(g.windows[0].text(), "*") << key;
            EXPECT_TRUE(g.webviews.empty()) << key;
        }
        grants += list.size();
        ++by_count[list.size()];
    }
    EXPECT_EQ(granted, ref["granted"]);
    EXPECT_EQ(set.allowed().size(), ref["keys"].get<std::size_t>());
    EXPECT_EQ(grants, ref["grants"].get<std::size_t>());
    // JSON object keys are text, so the count is parsed back into a number. A count that no
    // command has reads as 0, because operator[] adds the missing entry, and the comparison then
    // fails.
    for (const auto& [count, keys] : ref["keys_by_grant_count"].items())
        EXPECT_EQ(by_count[std::stoul(count)], keys.get<std::size_t>()) << count << " grants";

    std::set<std::string> sets;
    // Cuts the command set out of the key. "plugin:" is 7 characters long; in "plugin:window|show"
    // the bar is at 13, so 13 - 7 = 6 characters from position 7 give "window".
    for (const auto& [key, list] : set.allowed()) sets.insert(key.substr(7, key.find('|') - 7));
    EXPECT_EQ(sets.size(), ref["sets"].get<std::size_t>());

    // The sizes are compared first because the loop only visits the scopes the set holds and would
    // not notice one that exists only in the reference.
    ASSERT_EQ(set.command_scopes().size(), ref["command_scopes"].size());
    for (const auto& [number, scope] : set.command_scopes()) {
        EXPECT_EQ(nlohmann::json(scope.allow), ref["command_scopes"][std::to_string(number)]) << number;
        EXPECT_TRUE(scope.deny.empty());
    }
    ASSERT_EQ(set.global_scopes().size(), ref["global_scopes"].size());
    EXPECT_EQ(nlohmann::json(set.global_scopes().at("opener").allow), ref["global_scopes"]["opener"]);
}

TEST(Capabilities, CheckDecidesByPageAndCommand) {
    const auto& set = capabilities();
    // All of these are local pages. The grants name the window pattern "*", so the labels must not
    // matter, and the last two cases show that an empty label matches as well.
    const CallOrigin from_everywhere[] = {
        MAIN,
        {"indicator", "indicator", "app://localhost/indicator", true},
        {"tessary-module-3", "tessary-module-3", "app://localhost/tessary-module", true},
        {"main", "", "app://localhost/main", true},  // a webview the interface made, empty label
        {"", "", "app://localhost/", true},
    };
    for (const auto& origin : from_everywhere) {
        for (const char* name : {"plugin:helloworld|ping", "plugin:misc|list_dir", "plugin:window|show",
                                 "plugin:webview|create_webview", "plugin:http|fetch", "plugin:misc|get_git_hash"})
            EXPECT_TRUE(set.authorize(name, origin).ok()) << name << " from " << origin.window_label;
    }
    // Three kinds of refusal are mixed here: commands asked for by a remote page, commands that no
    // grant covers even for a local page, and names that fit no known key, such as one without a
    // bar, one with a capital letter or one with an extra "core:" part.
    struct Refused {
        const char* name;
        CallOrigin origin;
    } refused[] = {
        {"plugin:helloworld|ping", REMOTE},
        {"plugin:misc|list_dir", REMOTE},
        {"plugin:misc|get_cpu_arch", MAIN},
        {"plugin:misc|get_long_os_version", MAIN},
        {"plugin:misc|is_online", MAIN},
        {"plugin:window|hide", MAIN},
        {"plugin:window|destroy", MAIN},
        {"plugin:window|create", MAIN},
        {"plugin:window|set_title", MAIN},
        {"plugin:webview|create_webview_window", MAIN},
        {"plugin:webview|set_webview_zoom", MAIN},
        {"plugin:clipboard-manager|read_text", MAIN},
        {"plugin:shell|execute", MAIN},
        {"plugin:os|hostname", MAIN},
        {"plugin:global-shortcut|register_all", MAIN},
        {"plugin:deep-link|register", MAIN},
        {"plugin:app|app_hide", MAIN},
        {"plugin:app|set_dock_visibility", MAIN},
        {"plugin:opener|open_path", REMOTE},
        {"plugin:misc", MAIN},
        {"plugin:Misc|list_dir", MAIN},
        {"plugin:foo|bar", MAIN},
        {"plugin:core:window|show", MAIN},
        {"frontend_log", REMOTE},  // the application's own commands answer its own pages only
    };
    for (const auto& r : refused) {
        const auto result = set.authorize(r.name, r.origin);
        ASSERT_FALSE(result.ok()) << r.name;
        // The text is the same for each kind of refusal and repeats the name as it was given, so
        // the caller does not learn whether the origin or the command was at fault.
        EXPECT_EQ(result.error().message, std::string("Command ") + r.name + " not allowed by ACL");
    }
    // The application's own commands are not looked up for its own pages.
    EXPECT_TRUE(set.authorize("frontend_log", MAIN).ok());
    // Success with an empty grant list marks a command that was let through without a lookup. Code
    // that reads the result must not expect a grant just because the call was allowed.
    EXPECT_TRUE(set.authorize("tessary_open_module_window", MAIN)->grants.empty());

    // check takes the set and the command apart and must decide like authorize does on the joined
    // name: "misc" and "list_dir" stand for "plugin:misc|list_dir", and its errors show that
    // joined form.
    EXPECT_TRUE(set.check("misc", "list_dir", MAIN).ok());
    EXPECT_EQ(set.check("misc", "is_online", MAIN).error().message, "Command plugin:misc|is_online not allowed by ACL");
    EXPECT_EQ(set.check("helloworld", "ping", REMOTE).error().message,
              "Command plugin:helloworld|ping not allowed by ACL");
    // A very long set name is refused like any other, and the message carries all 300 characters
    // uncut.
    EXPECT_EQ(set.check(std::string(300, 'x'), "ping", MAIN).error().message,
              "Command plugin:" + std::string(300, 'x') + "|ping not allowed by ACL");
    EXPECT_EQ(command_not_found("get_git_hash"), "Command get_git_hash not found");
}

TEST(Capabilities, MatchedGrantsBringTheirScopes) {
    const auto& set = capabilities();
    // Writes the entries as one compact JSON text, in list order. The comparisons below therefore
    // fix the order of the scope entries as well as their content.
    auto entries = [](const std::vector<const ScopeEntry*>& list) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto* e : list) out.push_back(*e);
        return out.dump();
    };
    const auto fetch = set.authorize("plugin:http|fetch", MAIN);
    ASSERT_TRUE(fetch.ok());
    EXPECT_EQ(entries(fetch->allow), R"([{"url":"http://localhost:*"},{"url":"http://127.0.0.1:*"},{"url":"https://**"}])");
    // A command set without a global scope gives a null pointer and not an empty scope, so callers
    // have to test it before use.
    EXPECT_EQ(fetch->global_scope, nullptr);

    const auto open_url = set.authorize("plugin:opener|open_url", MAIN);
    ASSERT_TRUE(open_url.ok());
    // Two grants match but only one entry comes out, so at least one of them adds nothing to the
    // allow list. The number of grants and the number of entries need not agree.
    EXPECT_EQ(open_url->grants.size(), 2u);
    EXPECT_EQ(entries(open_url->allow), R"([{"url":"https://**"}])");
    ASSERT_NE(open_url->global_scope, nullptr);
    EXPECT_EQ(open_url->global_scope->allow.size(), 4u);

    const auto reveal = set.authorize("plugin:opener|reveal_item_in_dir", MAIN);
    EXPECT_TRUE(reveal->allow.empty());
    // Compares pointers, not contents: both commands of the opener set refer to the same global
    // scope object. It is there even though this command's own allow list is empty.
    EXPECT_EQ(reveal->global_scope, open_url->global_scope);
    EXPECT_EQ(entries(set.authorize("plugin:opener|open_path", MAIN)->allow), R"([{"path":"**"}])");

    // Three equal grants decide as one: all match, none brings a scope.
    const auto maximized = set.authorize("plugin:window|is_maximized", MAIN);
    EXPECT_EQ(maximized->grants.size(), 3u);
    EXPECT_TRUE(maximized->allow.empty());
}

TEST(Capabilities, DenyComesBeforeAllowAndLabelsAndRemotePatternsCount) {
    // The program's own set denies nothing, names no webviews and has only local grants for "*".
    // This small table supplies what that set cannot exercise: a deny entry, exact and wildcard
    // labels and a remote address pattern.
    const auto resolved = nlohmann::json::parse(R"({
      "app_manifest": false,
      "allowed": {
        "plugin:a|go": [{"local": true, "windows": ["main"], "webviews": [], "scope": null}],
        "plugin:a|view": [{"local": true, "windows": [], "webviews": ["panel-*"], "scope": null}],
        "plugin:a|site": [{"local": false, "remote": "https://docs.example.org/*", "windows": ["*"], "webviews": [], "scope": null}],
        "plugin:a|stop": [{"local": true, "windows": ["*"], "webviews": [], "scope": null}]
      },
      "denied": {"plugin:a|stop": [{"local": true, "windows": ["indicator"], "webviews": [], "scope": null}]},
      "command_scopes": [],
      "global_scopes": {}
    })");
    const auto set = CapabilitySet::from_json(resolved);
    ASSERT_TRUE(set.ok()) << set.error().message;
    const CallOrigin indicator{"indicator", "indicator", "app://localhost/indicator", true};
    // The window label is "main" but the webview label is "panel-2". The view command lists only
    // the webview pattern "panel-*", so it is the second label that lets this origin in, while
    // MAIN, whose webview is "main", is refused.
    const CallOrigin panel{"main", "panel-2", "app://localhost/main", true};
    const CallOrigin docs{"browser", "content", "https://docs.example.org/page", false};
    EXPECT_TRUE(set->authorize("plugin:a|go", MAIN).ok());
    EXPECT_FALSE(set->authorize("plugin:a|go", indicator).ok());
    EXPECT_TRUE(set->authorize("plugin:a|view", panel).ok());
    EXPECT_FALSE(set->authorize("plugin:a|view", MAIN).ok());
    EXPECT_TRUE(set->authorize("plugin:a|site", docs).ok());
    EXPECT_FALSE(set->authorize("plugin:a|site", REMOTE).ok());
    EXPECT_FALSE(set->authorize("plugin:a|site", MAIN).ok());  // a remote grant is not for local pages
    // The allow entry covers every window and the deny entry only "indicator". MAIN passes because
    // the denial does not name it; the indicator matches both entries and is refused, so the
    // denial wins.
    EXPECT_TRUE(set->authorize("plugin:a|stop", MAIN).ok());
    EXPECT_FALSE(set->authorize("plugin:a|stop", indicator).ok());
    EXPECT_FALSE(set->check("a", "stop", indicator).ok());

    auto broken = resolved;
    // The table has no command scopes, so number 9 points to nothing. Such a reference has to fail
    // while the set is read, before any call could match the grant. The change is made on a copy
    // and touches nothing else.
    broken["allowed"]["plugin:a|go"][0]["scope"] = 9;
    EXPECT_FALSE(CapabilitySet::from_json(broken).ok());
}

}  // namespace
}  // namespace orvia::context
