// The build step refuses bad data: manifests, capabilities, plugin command lists and settings.
// One case runs the real generator, as the build does.
#include <gtest/gtest.h>

#include "context/generator/authority.hpp"
#include "context/generator/config.hpp"
#include "platform/semver/semver.hpp"
#include "context/tests/testing.hpp"

namespace orvia::context::gen {
namespace {

using nlohmann::json;

// The smallest useful manifest. "get_thing" is there for its underscore, which the naming rule has
// to turn into a dash.
const json GOOD = json::parse(R"({"name": "demo", "commands": ["ping", "get_thing"], "default": ["allow-ping"]})");

TEST(Generator, ExpandsAManifestByTheNamingRule) {
    const auto table = expand_manifests({{"demo.json", GOOD}});
    ASSERT_TRUE(table.ok()) << table.error().message;
    const auto& p = (*table)["demo"]["permissions"];
    // Two commands with an allow and a deny permission each make four. The default set is not
    // counted among them.
    EXPECT_EQ(p.size(), 4u);
    // Only the permission's name gets the dash. The command inside keeps its underscore, since
    // that is the name a call uses.
    EXPECT_EQ(p["allow-get-thing"]["commands"]["allow"], json::array({"get_thing"}));
    EXPECT_EQ(p["deny-get-thing"]["commands"]["deny"], json::array({"get_thing"}));
}

TEST(Generator, RejectsBadManifests) {
    // Each message is a fragment that must occur somewhere in the error, so the text around it may
    // change freely. In the clash case, "allow-ping" is already made from the command "ping", so
    // an extra permission of that name would stand for two things.
    struct Case {
        const char* what;
        const char* doc;
        const char* message;
    } cases[] = {
        {"unknown field", R"({"name": "demo", "commands": [], "default": [], "extra": 1})", "unknown field \"extra\""},
        {"no name", R"({"commands": []})", "missing \"name\""},
        {"bad command name", R"({"name": "demo", "commands": ["Ping"], "default": []})", "not snake_case"},
        {"command twice", R"({"name": "demo", "commands": ["ping", "ping"], "default": []})", "given twice"},
        {"unknown member", R"({"name": "demo", "commands": ["ping"], "default": ["allow-pong"]})", "no such permission"},
        {"deny in default", R"({"name": "demo", "commands": ["ping"], "default": ["deny-ping"]})", "no deny permission"},
        {"member twice", R"({"name": "demo", "commands": ["ping"], "default": ["allow-ping", "allow-ping"]})", "given twice"},
        {"reference to nothing", R"({"name": "demo", "commands": [], "default": ["other:default"]})", "no manifest \"other\""},
        {"extra clashes", R"({"name": "demo", "commands": ["ping"], "default": [], "permissions": {"allow-ping": {"allow": ["ping"]}}})", "clashes"},
        {"extra allows unknown", R"({"name": "demo", "commands": ["ping"], "default": [], "permissions": {"allow-x": {"allow": ["pong"]}}})", "unknown command \"pong\""},
        {"extra does nothing", R"({"name": "demo", "commands": [], "default": [], "permissions": {"allow-x": {}}})", "allows, denies and scopes nothing"},
        {"bad set name", R"({"name": "Demo Set", "commands": [], "default": []})", "bad command-set name"},
    };
    for (const auto& c : cases) {
        const auto table = expand_manifests({{"demo.json", json::parse(c.doc)}});
        // An accepted manifest ends the test here, because the next line reads the error, which
        // exists only in a failed result.
        ASSERT_FALSE(table.ok()) << c.what;
        EXPECT_NE(table.error().message.find(c.message), std::string::npos) << c.what << ": " << table.error().message;
    }
    // The file names differ but both manifests call themselves "demo". Uniqueness goes by the name
    // field, not by the file.
    const auto twice = expand_manifests({{"a.json", GOOD}, {"b.json", GOOD}});
    ASSERT_FALSE(twice.ok());
    EXPECT_NE(twice.error().message.find("given twice"), std::string::npos);
}

TEST(Generator, ResolvesCapabilitiesAndRejectsBadOnes) {
    const auto table = expand_manifests({{"demo.json", GOOD}});
    ASSERT_TRUE(table.ok());
    // The three permission forms in one capability: a whole default set, a single permission with
    // a scope of its own, and a denial. The default set brings in allow-ping, so "ping" is granted
    // and denied by the same file.
    const auto resolved = resolve_capabilities(*table, {{"cap.json", json::parse(R"({"local": true, "windows": ["*"],
        "permissions": ["demo:default", {"identifier": "demo:allow-get-thing", "allow": [{"url": "https://**"}]}, "demo:deny-ping"]})")}});
    ASSERT_TRUE(resolved.ok()) << resolved.error().message;
    // Scope numbers start at 1 while the array starts at 0, so scope 1 is the first element of
    // command_scopes, checked on the next line.
    EXPECT_EQ((*resolved)["allowed"]["plugin:demo|get_thing"][0]["scope"], 1);
    EXPECT_EQ((*resolved)["command_scopes"][0]["allow"], json::parse(R"([{"url": "https://**"}])"));
    // A deny permission is filed in a separate map under the same kind of key, "plugin:", the set,
    // a bar and the command.
    EXPECT_TRUE((*resolved)["denied"].contains("plugin:demo|ping"));

    // Each document is paired with a fragment of its error. An empty permission list is not what
    // is refused in the first three; the fault lies in the local flag, the open bracket in the
    // pattern, or the lack of any window or webview. The last one leaves out the "demo:" prefix,
    // which is needed to tell whose permission is meant.
    const char* bad[][2] = {
        {R"({"local": false, "windows": ["*"], "permissions": []})", "only local capabilities"},
        {R"({"local": true, "windows": ["[x"], "permissions": []})", "unclosed"},
        {R"({"local": true, "windows": [], "webviews": [], "permissions": []})", "grants no window"},
        {R"({"local": true, "windows": ["*"], "permissions": ["demo:allow-nothing"]})", "does not exist"},
        {R"({"local": true, "windows": ["*"], "permissions": ["nothing:default"]})", "no manifest"},
        {R"({"local": true, "windows": ["*"], "permissions": ["allow-ping"]})", "names no command set"},
    };
    for (const auto& [doc, message] : bad) {
        const auto r = resolve_capabilities(*table, {{"cap.json", json::parse(doc)}});
        ASSERT_FALSE(r.ok()) << doc;
        EXPECT_NE(r.error().message.find(message), std::string::npos) << r.error().message;
    }
}

TEST(Generator, ChecksSettings) {
    json config = testing::read_json(ORVIA_CONTEXT_GENERATED "/app-config.json");
    // The generated settings must pass unchanged. Only then can a failure below be put down to the
    // one value that was replaced.
    ASSERT_TRUE(check_configuration(config).ok());
    // The pointer is a JSON pointer, so "/plugins/updater/endpoints/0" means the first element of
    // that array. The first version is refused for its form, as semantic versioning allows no
    // leading zero, while "0.1.5" is well formed and fails only because it differs from the
    // version given elsewhere.
    struct Broken {
        const char* pointer;
        json value;
        const char* message;
    } broken[] = {
        {"/identity/version", "01.1.4", "version \"01.1.4\""},
        {"/build/dev_url", "localhost:1420", "development URL"},
        {"/plugins/updater/pubkey", "AAAA", "updater public key"},
        {"/plugins/updater/endpoints/0", "https://@ORVIA_UPDATE_HOST@/x", "https URLs"},
        {"/app/security/asset_protocol/scope/allow/0", "$HOME/a**", "asset scope"},
        {"/package/version", "0.1.5", "differs"},
        {"/identity/identifier", "", "non-empty"},
    };
    for (const auto& b : broken) {
        // Each round starts from a fresh copy, so the broken values do not add up and each message
        // belongs to its own change.
        json copy = config;
        copy[json::json_pointer(b.pointer)] = b.value;
        const auto r = check_configuration(copy);
        ASSERT_FALSE(r.ok()) << b.pointer;
        EXPECT_NE(r.error().message.find(b.message), std::string::npos) << r.error().message;
    }
}

TEST(Generator, PluginCommandListsMustBeInTheManifest) {
    const auto table = expand_manifests({{"demo.json", GOOD}});
    testing::TempDir dir;
    // The list holds one command per line, in the spelling the manifest uses, underscore included.
    // The file is written again below, and the second call reads the folder afresh.
    testing::write_file(dir.path() / "demo.txt", "ping\nget_thing\n");
    EXPECT_TRUE(load_plugin_commands(dir.path(), *table).ok());
    testing::write_file(dir.path() / "demo.txt", "ping\nreboot\n");
    const auto r = load_plugin_commands(dir.path(), *table);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("command \"reboot\" has no permission"), std::string::npos);
}

TEST(Generator, TheRealGeneratorFailsOnABadManifest) {
    testing::TempDir dir;
    const auto src = std::filesystem::path(ORVIA_CONTEXT_DIR);
    // All the real manifests are copied so that the one replaced next is the only bad input. The
    // source folder itself is never written to.
    std::filesystem::copy(src / "permissions", dir.path() / "permissions");
    testing::write_file(dir.path() / "permissions/helloworld.json",
                        R"({"name": "helloworld", "commands": ["ping"], "default": ["allow-ping", "deny-ping"]})");
    // An empty web folder is valid input for the asset table, so it cannot be the cause of the
    // failure.
    std::filesystem::create_directories(dir.path() / "web");
    // The macros are string literals that join with their neighbours at compile time. The final
    // 2>&1 sends the error stream into the captured output, where the message is looked for.
    const std::string command = std::string(ORVIA_CONTEXTGEN) + " --config " ORVIA_CONTEXT_GENERATED "/app-config.json" +
                                " --permissions " + (dir.path() / "permissions").string() +
                                " --capabilities " + (src / "capabilities").string() + " --commands " +
                                (src / "commands").string() + " --web " + (dir.path() / "web").string() +
                                " --icon " + (src / "icons/32x32.png").string() + " --out " +
                                (dir.path() / "out").string() + " 2>&1";
    const auto run = testing::run(command);
    // The exact status matters: 1 is the generator's own refusal, whereas a shell that cannot find
    // the program reports 127.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("a default set holds no deny permission"), std::string::npos) << run.output;
    // A refused run must leave no generated source behind, or a later build step could compile it
    // as if the run had succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out/context_data.cpp"));
}

}  // namespace
}  // namespace orvia::context::gen
