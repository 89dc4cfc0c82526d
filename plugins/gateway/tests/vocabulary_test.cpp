// Plain functions of the gateway: serialisation, error texts, paths, the PATH rule, the health
// reply's reading.

#include "plugins/gateway/commands.hpp"
#include "plugins/gateway/error.hpp"
#include "plugins/gateway/exit.hpp"
#include "plugins/gateway/health.hpp"
#include "plugins/gateway/launch.hpp"
#include "plugins/gateway/paths.hpp"
#include "plugins/gateway/process.hpp"
#include "plugins/gateway/supervisor.hpp"
#include "plugins/gateway/tests/rig.hpp"
#include "plugins/gateway/workspace.hpp"

#include "context/commands.hpp"

#include <gmock/gmock.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace orvia::gateway::testing {
namespace {

// Whole dumps are compared as strings, so a renamed key, a changed key order or a dropped null
// fails here as surely as a wrong value. Optional fields that are unset are written as null, while
// unset folders are written as empty strings; no key is left out in either case.
TEST(GatewayVocabulary, SnapshotsSerialiseAllNineKeysInOrder) {
    GatewayInfo fresh;
    fresh.port = 51834;
    fresh.token = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(fresh.to_json().dump(),
              R"({"status":"starting","port":51834,"pid":null,"token":"0123456789abcdef0123456789abcdef",)"
              R"("uptime_secs":null,"home_dir":"","skills_dir":"","workspace_dir":"","error":null})");
    GatewayInfo full = fresh;
    full.status = GatewayStatus::Error;
    full.pid = 4242;
    full.uptime_secs = 7;
    full.home_dir = "/h/.orvia";
    full.skills_dir = "/h/.orvia/skills";
    full.workspace_dir = "/w";
    full.error = "Agent did not respond to /health";
    EXPECT_EQ(full.to_json().dump(),
              R"({"status":"error","port":51834,"pid":4242,"token":"0123456789abcdef0123456789abcdef",)"
              R"("uptime_secs":7,"home_dir":"/h/.orvia","skills_dir":"/h/.orvia/skills","workspace_dir":"/w",)"
              R"("error":"Agent did not respond to /health"})");
    // The log name is capitalised, unlike the lower-case "error" that the same status has in the
    // JSON above.
    EXPECT_EQ(log_name(GatewayStatus::Error), "Error");
}

// The catalogue the interface's bindings come from, against the command table it was declared
// with, the command list of context/, and the JSON the records really serialise to.
TEST(GatewayCatalogue, DescribesTheSixCommandsAndTheRecordsTheyAnswer) {
    // A local mirror of a catalogue argument, with its type already spelled out as text. The
    // defaulted comparison is what lets two vectors of these be passed to EXPECT_EQ.
    struct Argument {
        std::string key;
        std::string type;
        bool operator==(const Argument&) const = default;
    };
    struct Expected {
        const char* name;
        std::vector<Argument> arguments;
        const char* result;
        const char* documentation;
    };
    // The rows stand in the catalogue's own order, since the loop below pairs them by index.
    // Documentation is compared verbatim, including the leading space.
    const Expected expected[] = {
        {"get_gateway_info", {}, "GatewayInfo", " 获取 Gateway 当前状态快照（不执行健康检查，立即返回）。"},
        {"gateway_start", {}, "null", ""},
        {"gateway_stop", {}, "null", ""},
        {"gateway_restart", {}, "null", ""},
        {"workspace_apply_directory", {{"directory", "string"}}, "WorkspaceApplyResult", ""},
        {"workspace_clear_override", {}, "WorkspaceClearResult", ""},
    };
    const auto& catalogue = gateway::catalogue();
    const auto table = command_table();
    // Both sizes must match before the loop, because it uses one index for the expected rows, the
    // catalogue and the command table; a shorter one would be read past its end.
    ASSERT_EQ(catalogue.commands.size(), std::size(expected));
    ASSERT_EQ(table.size(), catalogue.commands.size());
    std::vector<std::string> listed(context::commands::gateway.begin(), context::commands::gateway.end());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < catalogue.commands.size(); ++i) {
        const auto& command = catalogue.commands[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(command.name, expected[i].name);
        EXPECT_EQ(table[i].name, command.name);
        EXPECT_TRUE(command.asynchronous);
        std::vector<Argument> arguments;
        for (const auto& argument : command.arguments) arguments.push_back({argument.key, argument.type.spelling()});
        EXPECT_EQ(arguments, expected[i].arguments);
        EXPECT_EQ(command.result.spelling(), expected[i].result);
        EXPECT_EQ(command.documentation, expected[i].documentation);
        names.push_back(command.name);
    }
    // The catalogue and the command table have just been matched position by position, but the
    // list in context/ needs only the same names, in any order.
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(listed));

    // Each object type's fields are the keys its record is written with, in that order.
    const std::map<std::string, nlohmann::ordered_json> written{
        {"GatewayInfo", nlohmann::ordered_json::parse(GatewayInfo{}.to_json().dump())},
        {"WorkspaceApplyResult", to_json(WorkspaceApplyResult{})},
        {"WorkspaceClearResult", to_json(WorkspaceClearResult{})},
    };
    const auto& types = catalogue.types;
    std::vector<std::string> type_names;
    for (const auto& type : types) {
        SCOPED_TRACE(type.name);
        type_names.push_back(type.name);
        // The status is an enumeration, with variants in place of fields. It has no entry among
        // the written records, so it has to be skipped before the lookup below, which would
        // otherwise fail the test.
        if (type.name == "GatewayStatus") {
            EXPECT_THAT(type.variants, ::testing::ElementsAre("stopped", "starting", "running", "error"));
            EXPECT_TRUE(type.fields.empty());
            continue;
        }
        // A type that is new to the catalogue stops the test here with a plain failure; without
        // this check, at() would throw for the missing key.
        ASSERT_TRUE(written.count(type.name));
        // Both lists keep their order: ordered_json iterates in insertion order, so comparing the
        // vectors checks the sequence of the fields as well as their names.
        std::vector<std::string> keys, described;
        for (const auto& [key, value] : written.at(type.name).items()) keys.push_back(key);
        for (const auto& field : type.fields) described.push_back(field.key);
        EXPECT_EQ(described, keys);
    }
    // Fixes the order of the types too, which the lookups through types[0] below depend on to
    // reach GatewayInfo.
    EXPECT_THAT(type_names, ::testing::ElementsAre("GatewayInfo", "GatewayStatus", "WorkspaceApplyResult",
                                                   "WorkspaceClearResult"));
    EXPECT_EQ(types[0].documentation, " 统一的 Gateway 信息结构，包含运行状态、连接参数、路径配置");
    // Indexing this map with a missing field yields an empty string, so a removed field shows up
    // as a failed comparison and not as a crash.
    std::map<std::string, std::string> info_fields;
    for (const auto& field : types[0].fields) info_fields[field.key] = field.type.spelling();
    EXPECT_EQ(info_fields["status"], "GatewayStatus");
    EXPECT_EQ(info_fields["pid"], "u32 | null");
    ASSERT_EQ(catalogue.events.size(), 2u);
    EXPECT_EQ(catalogue.events[0].wire_name, "gateway:status-changed");
    EXPECT_EQ(catalogue.events[0].payload.spelling(), "GatewayInfo");
    EXPECT_EQ(catalogue.events[1].wire_name, "app-exit-started");
    // An event without data has the payload spelling "null", the same spelling used for the result
    // of a command that returns nothing.
    EXPECT_EQ(catalogue.events[1].payload.spelling(), "null");
}

// The numbers the product is fixed to; tests shorten them through options, never here.
TEST(GatewayVocabulary, ProductConstants) {
    const GatewayOptions defaults;
    // The port 51834 is held by three separate constants: this default, DEFAULT_AGENT_PORT and
    // FINAL_CLEANUP_DEFAULT_PORT. Each is checked against the literal, so changing one without the
    // others fails here. The 500 ms HTTP timeout is likewise checked in both of its places.
    EXPECT_EQ(defaults.initial_port, 51834);
    EXPECT_EQ(DEFAULT_AGENT_PORT, 51834);
    EXPECT_EQ(defaults.port_probes, 3);
    EXPECT_EQ(defaults.port_probe_pause, std::chrono::milliseconds(100));
    EXPECT_EQ(defaults.health_attempts, 80);
    EXPECT_EQ(defaults.health_pause, std::chrono::milliseconds(100));
    EXPECT_EQ(defaults.port_release_limit, std::chrono::milliseconds(5000));
    EXPECT_EQ(defaults.port_release_pause, std::chrono::milliseconds(100));
    EXPECT_EQ(defaults.http_timeout, std::chrono::milliseconds(500));
    EXPECT_EQ(AGENT_HTTP_TIMEOUT, std::chrono::milliseconds(500));
    EXPECT_EQ(SUPERVISOR_RESTART_LIMIT, 10u);
    EXPECT_EQ(SupervisorOptions{}.period, std::chrono::milliseconds(1000));
    EXPECT_EQ(SHUTDOWN_WATCHDOG_DELAY, std::chrono::milliseconds(5000));
    const FinalCleanupTimeouts final_cleanup;
    EXPECT_EQ(final_cleanup.connect, std::chrono::milliseconds(150));
    EXPECT_EQ(final_cleanup.write, std::chrono::milliseconds(150));
    EXPECT_EQ(final_cleanup.response_wait, std::chrono::milliseconds(100));
    EXPECT_EQ(FINAL_CLEANUP_DEFAULT_PORT, 51834);
    EXPECT_EQ(FINAL_LAUNCH_WAIT, std::chrono::milliseconds(100));
    EXPECT_EQ(HEALTH_BODY_LIMIT, 64u * 1024);
}

// Agent and path errors show their message bare, while file and app errors add a prefix. A file
// error is built from an errno value: 2 is ENOENT, shown as the system's text followed by the
// number.
TEST(GatewayVocabulary, ErrorDisplayTexts) {
    EXPECT_EQ(GatewayError::agent("Can't start Agent").display(), "Can't start Agent");
    EXPECT_EQ(GatewayError::path("unknown path").display(), "unknown path");
    EXPECT_EQ(GatewayError::file(2).display(), "File error: No such file or directory (os error 2)");
    EXPECT_EQ(GatewayError::app("x").display(), "App error: x");
}

// What goes in front is the folder of each tool, not the executable: python first, then uv, then
// node next to the old value. A folder already listed is left where it is, so "/usr/bin:/r/node"
// gains just python and uv. Entries are matched as exact text: neither "/r/node/" nor "/r/nodejs"
// counts as "/r/node". The old value is kept unchanged after a colon, even when empty, which gives
// the trailing colon in the first row; with no tools, nothing is added.
TEST(GatewayVocabulary, AgentPathPutsToolFoldersInFront) {
    const RuntimeTools all{{"node", "/r/node/node"}, {"uv", "/r/uv/uv"}, {"python", "/r/python/python"}};
    struct Case {
        std::string path;
        RuntimeTools tools;
        std::string expected;
    };
    const Case cases[] = {
        {"", all, "/r/python:/r/uv:/r/node:"},
        {"", {}, ""},
        {"/usr/bin", all, "/r/python:/r/uv:/r/node:/usr/bin"},
        {"/usr/bin:/r/node", all, "/r/python:/r/uv:/usr/bin:/r/node"},
        {"/r/node/:/r/nodejs", all, "/r/python:/r/uv:/r/node:/r/node/:/r/nodejs"},
        {"::", all, "/r/python:/r/uv:/r/node:::"},
    };
    for (const auto& c : cases) EXPECT_EQ(prepend_tool_folders(c.path, c.tools), c.expected) << c.path;
    // node comes first in the output although uv was given first, and python, which was not given,
    // has no key.
    EXPECT_EQ(runtime_tools_json({{"uv", "/r/uv/uv"}, {"node", "/r/node/node"}}),
              R"({"node_path":"/r/node/node","uv_path":"/r/uv/uv"})");
    EXPECT_EQ(runtime_tools_json({}), "{}");
}

TEST(GatewayVocabulary, HealthRepliesAreReadStrictly) {
    struct Case {
        const char* body;
        bool readable;
        std::optional<std::uint32_t> pid;
        std::optional<std::uint32_t> ppid;
    };
    // An id of 0 reads as no PID, but a process object without an id makes the whole reply
    // unreadable. The array form goes by position, so [5,1] gives PID 5 and parent 1, and an array
    // that is too short is refused. A repeated known key is refused, a repeated unknown one
    // ignored. IDs must be integers that fit 32 unsigned bits: 4294967296 is 2^32, one above the
    // largest, and 1.0 is refused for being a floating-point number.
    const Case cases[] = {
        {R"({"ok":true})", true, std::nullopt, std::nullopt},
        {R"({"ok":true,"process":{"id":0}})", true, std::nullopt, std::nullopt},
        {R"({"ok":true,"process":{"id":7,"ppid":5}})", true, 7, 5},
        {R"({"ok":true,"service":"x","extra":[1,2]})", true, std::nullopt, std::nullopt},
        {R"([true,"x",[5,1]])", true, 5, 1},
        {R"({"ok":true,"process":{"ppid":5}})", false, std::nullopt, std::nullopt},
        {R"({"ok":"yes"})", false, std::nullopt, std::nullopt},
        {"", false, std::nullopt, std::nullopt},
        {R"({"ok":true} {})", false, std::nullopt, std::nullopt},
        {R"({"ok":true,"ok":true})", false, std::nullopt, std::nullopt},
        {R"({"ok":true,"x":1,"x":2})", true, std::nullopt, std::nullopt},
        {R"([true])", false, std::nullopt, std::nullopt},
        {R"({"ok":true,"process":{"id":1.0}})", false, std::nullopt, std::nullopt},
        {R"({"ok":true,"process":{"id":-1}})", false, std::nullopt, std::nullopt},
        {R"({"ok":true,"process":{"id":4294967296}})", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto health = parse_agent_health(c.body);
        EXPECT_EQ(health.ok(), c.readable) << c.body;
        // A refused reply holds no value to look at, so the PID columns of those rows are not
        // compared.
        if (!health) continue;
        EXPECT_EQ(health->reported_pid(), c.pid) << c.body;
        EXPECT_EQ(health->reported_ppid(), c.ppid) << c.body;
    }
    // A UTF-8 byte order mark is removed from the text.
    EXPECT_EQ(decode_body("\xEF\xBB\xBF{}", ""), "{}");
    // Byte E9 is U+00E9 in ISO-8859-1, which takes the two bytes C3 A9 in UTF-8; the charset in
    // the content type decides this reading.
    EXPECT_EQ(decode_body("\xE9", "application/json; charset=ISO-8859-1"), "\xC3\xA9");
    // FF FE marks UTF-16 little-endian, so the four bytes after it are two characters. The length
    // 6 is given explicitly because a view made from the bare literal would end at the first zero
    // byte.
    EXPECT_EQ(decode_body(std::string_view("\xFF\xFE{\0}\0", 6), ""), "{}");
    // A byte that is not valid UTF-8 becomes U+FFFD, encoded as EF BF BD, and the rest of the body
    // is kept.
    EXPECT_EQ(decode_body("a\xFF", "text/plain"), "a\xEF\xBF\xBD");
}

// Blank lines are dropped, and so are lines with "[ws]" at any position; the brackets are part of
// the match, so "ws connected" is still logged.
TEST(GatewayVocabulary, AgentOutputLinesThatAreNotLogged) {
    EXPECT_TRUE(is_ignored_agent_line("   "));
    EXPECT_TRUE(is_ignored_agent_line("[ws] connected"));
    EXPECT_TRUE(is_ignored_agent_line("client [ws] frame"));
    EXPECT_FALSE(is_ignored_agent_line("ws connected"));
    EXPECT_TRUE(is_ignored_agent_line("\xE3\x80\x80"));  // U+3000 is white space
}

class GatewayPaths : public GatewayRig {};

TEST_F(GatewayPaths, WorkspaceOverrideFile) {
    build(fast_options());
    const auto& paths = app->handle().path();
    const fs::path file = home / ".local/share/app.orvia/workspace.json";
    // One state of the override file, the workspace that must result, and whether the lookup logs
    // a warning on the way.
    struct Case {
        std::optional<std::string> content;  // none: no file
        std::optional<std::string> workspace;
        bool warns;
    };
    const std::string default_workspace = (home / ".orvia/workspace").string();
    // The value is trimmed, Unicode spaces such as U+00A0 and U+3000 included, and a relative path
    // is passed through as written. A missing file, a missing key, null or a blank value quietly
    // means the default. A wrong type, an empty file, a repeated workspaceDir, trailing text or a
    // NUL inside the path also gives the default, but with one warning.
    const Case cases[] = {
        {std::nullopt, default_workspace, false},
        {R"({"workspaceDir":" /abs/x "})", "/abs/x", false},
        {"{\"workspaceDir\":\"\\u00a0/abs/y\\u3000\"}", "/abs/y", false},
        {R"({"workspaceDir":"   "})", default_workspace, false},
        {R"({"workspaceDir":null})", default_workspace, false},
        {R"({"other":1})", default_workspace, false},
        {R"({"workspaceDir":"rel/dir","other":1})", "rel/dir", false},
        {R"({"workspaceDir":5})", default_workspace, true},
        {"", default_workspace, true},
        {R"({"workspaceDir":"/a","workspaceDir":"/b"})", default_workspace, true},
        {R"({"workspaceDir":"/a"} x)", default_workspace, true},
        {R"({"workspaceDir":"/a\u0000b"})", default_workspace, true},
    };
    for (const auto& c : cases) {
        // The whole folder goes, not just the file, so that the check at the end of the loop
        // proves that the lookup itself created it again, even in the row without a file.
        fs::remove_all(file.parent_path());
        if (c.content) {
            fs::create_directories(file.parent_path());
            std::ofstream(file) << *c.content;
        }
        // The log keeps growing over the rows, so each row is judged by the difference in the
        // count.
        const int warnings_before = count_of(log_text(), "Ignoring invalid workspace override config");
        auto resolved = HomePaths::resolve_for_app(paths);
        ASSERT_TRUE(resolved) << resolved.error().display();
        EXPECT_EQ(resolved->workspace.string(), c.workspace) << c.content.value_or("<none>");
        EXPECT_EQ(count_of(log_text(), "Ignoring invalid workspace override config") - warnings_before, c.warns ? 1 : 0)
            << c.content.value_or("<none>");
        EXPECT_TRUE(fs::is_directory(file.parent_path())) << "the folder is made at every lookup";
    }
    std::ofstream(file) << "{\"workspaceDir\":\"\xFF\"}";
    // Loading directly returns the error to the caller, whereas resolve_for_app above turned
    // unusable content into a warning and the default workspace.
    auto invalid = load_workspace_override(paths);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().display(), "File error: cannot read the workspace override file " + file.string() +
                                             ": stream did not contain valid UTF-8");
    // A pipe in the file's place: the path and the reason, not the reason alone.
    fs::remove(file);
    // A plain blocking open of a pipe without a writer would wait forever, so a loader that opened
    // it that way would hang here and never report the error expected below.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto folder = load_workspace_override(paths);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().display(), "File error: cannot read the workspace override file " + file.string() +
                                            ": the source path is neither a regular file nor a symlink to a regular "
                                            "file");
}

TEST_F(GatewayPaths, BundledExecutables) {
    build(fast_options());
    const auto& paths = app->handle().path();
    EXPECT_EQ(*resource_binary(paths, "agent", "orvia-agent"), agent_dir / "orvia-agent");
    // The file has to go first, because a directory cannot be created under a name that a regular
    // file holds.
    fs::remove(resources / "uv/uv");
    fs::create_directories(resources / "uv/uv");  // any kind of entry will do
    EXPECT_TRUE(ResourcePaths::uv_binary(paths));
    fs::remove_all(resources / "node");
    auto missing = ResourcePaths::node_binary(paths);
    ASSERT_FALSE(missing);
    // The message names the path relative to the bundle, not the absolute location that was
    // searched.
    EXPECT_EQ(missing.error().display(), "Missing bundled binary: resources/node/node");
    ::setenv("HOME", "", 1);  // not usable: the account database's home is used
    auto fallback = HomePaths::resolve(paths);
    ASSERT_TRUE(fallback);
    // The expected home is read from the account database for the current user, so the test does
    // not depend on which account runs it. The next line checks the entry before its folder is
    // used to build a path.
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_TRUE(account && account->pw_dir && *account->pw_dir);
    EXPECT_EQ(fallback->home, fs::path(account->pw_dir) / ".orvia");
}

}  // namespace
}  // namespace orvia::gateway::testing
