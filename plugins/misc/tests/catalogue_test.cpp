// The typed catalogue is built from the same declarations as the command table: every command
// of the set in table order, how it runs, its arguments under their declared names, its result,
// and the named types whose fields are the keys their records are really written with.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context/commands.hpp"
#include "platform/json/write.hpp"
#include "plugins/misc/analytics.hpp"
#include "plugins/misc/commands.hpp"
#include "plugins/misc/download.hpp"
#include "plugins/misc/info.hpp"
#include "plugins/misc/lib.hpp"
#include "plugins/misc/watcher.hpp"

#include <map>
#include <set>

namespace orvia::misc {
namespace {

using shell::CommandSignature;

// Holds the type as its spelling, so a list of expected arguments can be written as plain literals
// and compared whole with one EXPECT_EQ.
struct Argument {
    std::string name;
    std::string type;
    bool optional;
    // The vector comparison in the tests relies on this: a difference in name, type, optional
    // flag, length or order fails it.
    bool operator==(const Argument&) const = default;
};

// Keeps the order of the signature and takes each argument's declared name, not its key. The two
// can differ: download_file declares file_path, whose key is filePath.
std::vector<Argument> arguments_of(const CommandSignature& signature) {
    std::vector<Argument> arguments;
    for (const auto& argument : signature.arguments)
        arguments.push_back({argument.name, argument.type.spelling(), argument.optional});
    return arguments;
}

TEST(Catalogue, HoldsEveryCommandOnceWithItsArgumentsInDeclarationOrder) {
    // The qualifier is needed: from its declaration on, the local variable hides the function of
    // the same name, so a bare catalogue() would name the variable being initialised.
    const auto& catalogue = misc::catalogue();
    EXPECT_EQ(catalogue.plugin, "misc");
    // The count and the lookups below work together: a count alone would miss one name swapped for
    // another, and lookups alone would miss an extra command.
    EXPECT_EQ(catalogue.commands.size(), std::size(context::commands::misc));
    for (auto name : context::commands::misc) EXPECT_NE(catalogue.command(name), nullptr) << name;

    struct Case {
        std::string name;
        std::vector<Argument> arguments;
        std::string result;
    };
    // A type ending in "| null" goes with an optional flag of true, as for create of open_path. A
    // command without a value has the result "null".
    const std::vector<Case> cases{
        {"read_text_file", {{"path", "string", false}}, "string"},
        {"batch_read_text_files", {{"paths", "string[]", false}}, "Record<string, string>"},
        {"get_home_dir", {}, "string"},
        {"write_base64_file", {{"path", "string", false}, {"base64_content", "string", false}}, "null"},
        {"copy_file", {{"src", "string", false}, {"dest_dir", "string", false}}, "string"},
        {"open_path", {{"path", "string", false}, {"create", "bool | null", true}}, "null"},
        {"create_recent_files_zip",
         {{"source_dir", "string", false}, {"output_path", "string", false}, {"lookback_days", "u32", false}},
         "string"},
        {"extract_zip", {{"zip_path", "string", false}, {"dest_dir", "string", false}}, "string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* signature = catalogue.command(c.name);
        // Must be an ASSERT, since the pointer is dereferenced below. A missing command therefore
        // ends the test and leaves the later cases unchecked.
        ASSERT_NE(signature, nullptr);
        EXPECT_TRUE(signature->asynchronous);
        EXPECT_EQ(arguments_of(*signature), c.arguments);
        EXPECT_EQ(signature->result.spelling(), c.result);
        EXPECT_FALSE(signature->documentation.empty());
    }
    // Stops here unless there is exactly one event, because the next line indexes the list.
    ASSERT_EQ(catalogue.events.size(), 1u);
    EXPECT_EQ(catalogue.events[0].wire_name, "plugin:misc:watched-path-changed");
}

// The list of context/commands/misc.txt and the table are the same names, none twice: a listed
// name without a declaration is missing from the plugin, not answered by a stand-in.
TEST(Catalogue, TableAndListNameTheSameCommands) {
    const std::vector<std::string> names = command_set().names();
    // The set drops repeats, so a command declared twice makes it smaller than the vector it was
    // built from.
    const std::set<std::string> declared(names.begin(), names.end());
    EXPECT_EQ(declared.size(), names.size()) << "a command declared twice";
    const std::set<std::string> listed(std::begin(context::commands::misc), std::end(context::commands::misc));
    // Compares as sets, so the list may name the commands in another order than the table does.
    EXPECT_EQ(declared, listed);
    const auto table = command_set().table();
    // Equal sizes are required before the loop uses one index for both sequences. The loop then
    // proves that they also agree in order.
    ASSERT_EQ(table.size(), catalogue().commands.size());
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].name, catalogue().commands[i].name);
}

// Every command in table order, how it runs and what it answers: a command that answers a value
// has a typed result, only the ones that answer nothing say "null".
TEST(Catalogue, EveryCommandHasItsResultType) {
    struct Row {
        const char* name;
        bool asynchronous;
        const char* result;
    };
    // Rows are matched to commands by index, so a new command needs its row at the same position
    // as in the table. A row put elsewhere fails for each command between the two places.
    const Row rows[] = {
        {"get_app_info", true, "AppInfo"},
        {"get_fingerprint", true, "string"},
        {"get_cpu_arch", true, "string"},
        {"get_long_os_version", true, "string"},
        {"encrypt_string", true, "string"},
        {"decrypt_string", true, "string"},
        {"md5_hash", true, "string"},
        {"set_prevent_system_sleep", false, "null"},
        {"read_clipboard_file_paths", true, "string[]"},
        {"read_text_file", true, "string"},
        {"batch_read_text_files", true, "Record<string, string>"},
        {"get_file_size", true, "u64"},
        {"get_path_kind", true, "string"},
        {"path_exists", true, "bool"},
        {"list_dir", true, "string[]"},
        {"get_home_dir", true, "string"},
        {"ensure_dir", true, "null"},
        {"write_text_file", true, "null"},
        {"append_text_file", true, "null"},
        {"write_base64_file", true, "null"},
        {"copy_file", true, "string"},
        {"move_path", true, "null"},
        {"remove_path", true, "null"},
        {"open_path", true, "null"},
        {"reveal_in_dir", true, "null"},
        {"zip_directory", true, "string"},
        {"create_recent_files_zip", true, "string"},
        {"extract_zip", true, "string"},
        {"watch_path_changes", true, "null"},
        {"unwatch_path_changes", true, "null"},
        {"download_file", true, "string"},
        {"is_online", true, "bool"},
        {"ga_track_event", true, "null"},
    };
    const auto& commands = catalogue().commands;
    // Stops on a differing count, which would otherwise let the loop read past the end of rows or
    // leave rows unchecked.
    ASSERT_EQ(commands.size(), std::size(rows));
    // Every command but these seven has its documentation text.
    const std::set<std::string> undocumented{"get_app_info", "get_fingerprint", "get_cpu_arch", "get_long_os_version",
                                             "set_prevent_system_sleep", "is_online", "ga_track_event"};
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(commands[i].name, rows[i].name);
        EXPECT_EQ(commands[i].asynchronous, rows[i].asynchronous);
        EXPECT_EQ(commands[i].result.spelling(), rows[i].result);
        // Checks both ways: a command outside the set must have a text, and one inside it must
        // have none. Documenting one of the seven therefore means taking its name out of the set.
        EXPECT_EQ(commands[i].documentation.empty(), undocumented.count(commands[i].name) == 1);
    }
}

TEST(Catalogue, ArgumentsOfTheCommandsOutsideTheFileAreas) {
    struct Row {
        const char* name;
        std::vector<Argument> arguments;
    };
    // These rows cover arguments only, in declaration order. The channel on_progress is a required
    // argument like the others, while headers may be left out.
    const Row rows[] = {
        {"encrypt_string", {{"plaintext", "string", false}, {"secret", "string | null", true}}},
        {"md5_hash", {{"input", "string", false}}},
        {"set_prevent_system_sleep", {{"enabled", "bool", false}}},
        {"watch_path_changes", {{"path", "string", false}, {"debounce_ms", "u64 | null", true}}},
        {"unwatch_path_changes", {{"path", "string", false}}},
        {"download_file",
         {{"url", "string", false},
          {"file_path", "string", false},
          {"headers", "Record<string, string> | null", true},
          {"on_progress", "Channel<DownloadProgress>", false}}},
        {"is_online", {}},
        {"ga_track_event", {{"event", "GaTrackEventRequest", false}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto* signature = catalogue().command(row.name);
        ASSERT_NE(signature, nullptr);
        EXPECT_EQ(arguments_of(*signature), row.arguments);
    }
    // Index 1 is file_path, the second declared argument. The lookup needs no null check of its
    // own, because the loop above has already asserted that download_file exists.
    EXPECT_EQ(catalogue().command("download_file")->arguments[1].key, "filePath");
}

// Gets the keys by really writing the value and reading back the top level of the result, so
// nested keys are not listed. A value that is not written as an object gives an empty list, which
// is how GaParamValue, written bare, matches a described type without fields.
template <class T>
std::vector<std::string> written_keys(const T& value) {
    std::vector<std::string> keys;
    const auto written = json::write_value(value);
    if (written.is_object())
        for (const auto& [key, field] : written.items()) keys.push_back(key);
    return keys;
}

// Each named type's fields are the keys its record is written with, in that order.
TEST(Catalogue, NamedTypesAreDescribedFromTheRecordsTheyAreWrittenFrom) {
    GaTrackEventRequest request;
    // The entry "k" lies inside params, so it does not show up among the request's own keys.
    request.params["k"] = std::string("v");
    const std::map<std::string, std::vector<std::string>> written{
        {"AppInfo", written_keys(AppInfo{})},
        {"DownloadProgress", written_keys(DownloadProgress{})},
        {"WatchedPathChanged", written_keys(WatchedPathChanged{})},
        {"GaTrackEventRequest", written_keys(request)},
        {"GaParamValue", written_keys(GaParamValue{})},
    };
    std::vector<std::string> names;
    for (const auto& type : catalogue().types) {
        SCOPED_TRACE(type.name);
        names.push_back(type.name);
        // Guards the at() below, which would throw for a name not in the map. A newly added named
        // type stops the test here until its record is added above.
        ASSERT_TRUE(written.count(type.name));
        std::vector<std::string> described;
        for (const auto& field : type.fields) described.push_back(field.key);
        // Both sides are vectors, so a field described in another position than it is written in
        // fails too.
        EXPECT_EQ(described, written.at(type.name));
        EXPECT_FALSE(type.enumeration);
    }
    // The loop only sees types the catalogue holds, so a type that vanished from it would go
    // unnoticed without this list. The order of the types is left open.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("AppInfo", "DownloadProgress", "WatchedPathChanged",
                                                       "GaTrackEventRequest", "GaParamValue"));
    // The loop compares the description with the written record, so a field lost from both would
    // still pass. The fixed count and the fixed third key catch that.
    EXPECT_EQ(written.at("AppInfo").size(), 16u);
    EXPECT_EQ(written.at("AppInfo")[2], "build_timestamp");
}

TEST(Catalogue, FieldTypesAndDocumentation) {
    // Maps each field key to a pair: first is the spelling of its type, second its documentation.
    // The type must exist, since the lookup result is dereferenced at once. A missing key makes
    // the at() calls below throw, which fails the test.
    auto fields = [](std::string_view type) {
        std::map<std::string, std::pair<std::string, std::string>> out;
        for (const auto& field : catalogue().type(type)->fields)
            out[field.key] = {field.type.spelling(), field.documentation};
        return out;
    };
    const auto app = fields("AppInfo");
    for (const auto& [key, field] : app) EXPECT_EQ(field.first, "string") << key;
    EXPECT_EQ(app.at("os_locale").second, "system language region, e.g. zh-CN, en-US");
    EXPECT_EQ(app.at("os_timezone").second, "system time zone, e.g. Asia/Shanghai, America/New_York");
    EXPECT_EQ(app.at("env").second, "build environment, e.g. dev, prod");

    const auto progress = fields("DownloadProgress");
    EXPECT_EQ(progress.at("downloaded").first, "u64");
    EXPECT_EQ(progress.at("total").first, "u64");
    EXPECT_EQ(progress.at("progress").first, "i32");
    for (const auto& [key, field] : progress) EXPECT_FALSE(field.second.empty()) << key;
    EXPECT_FALSE(catalogue().type("DownloadProgress")->documentation.empty());

    const auto changed = fields("WatchedPathChanged");
    EXPECT_EQ(changed.at("watched_path").first, "string");
    EXPECT_EQ(changed.at("changed_paths").first, "string[]");

    const auto request = fields("GaTrackEventRequest");
    EXPECT_EQ(request.at("name").first, "string");
    // The map's value type appears by name, which ties this field to the named type GaParamValue
    // in the catalogue.
    EXPECT_EQ(request.at("params").first, "Record<string, GaParamValue>");
}

// The event is declared under the name the watcher emits it with, its payload the record it writes.
TEST(Catalogue, WatchedPathChangedIsTheEventTheWatcherEmits) {
    // Guards the index below, as an empty list has no first element.
    ASSERT_EQ(catalogue().events.size(), 1u);
    const auto& event = catalogue().events[0];
    EXPECT_EQ(event.name, "watched-path-changed");
    // Here the wire name is compared with the watcher's constant, and in the first test with the
    // literal text. Changing the constant therefore breaks one of the two, even if the declaration
    // follows it.
    EXPECT_EQ(event.wire_name, WATCHED_PATH_CHANGED_EVENT);
    EXPECT_EQ(event.payload.spelling(), "WatchedPathChanged");
    // The exact text pins the key names and their order, and that the paths are written as an
    // array.
    EXPECT_EQ(json::write_value(WatchedPathChanged{"/w", {"/w/a", "/w/b"}}).dump(),
              R"({"watched_path":"/w","changed_paths":["/w/a","/w/b"]})");
}

// A parameter value is written back bare, as it was read.
TEST(Catalogue, GaParamValueIsWrittenUntagged) {
    EXPECT_EQ(json::write_value(GaParamValue{std::string("x")}).dump(), R"("x")");
    EXPECT_EQ(json::write_value(GaParamValue{2.5}).dump(), "2.5");
    EXPECT_EQ(json::write_value(GaParamValue{true}).dump(), "true");
    const auto* type = catalogue().type("GaParamValue");
    ASSERT_NE(type, nullptr);
    std::vector<std::string> alternatives;
    // Uses typescript(), whose names differ from those of spelling(): a truth value is "boolean"
    // here but "bool" in the argument and result tables. The order of the alternatives counts as
    // well.
    for (const auto& alternative : type->alternatives) alternatives.push_back(alternative.typescript());
    EXPECT_THAT(alternatives, ::testing::ElementsAre("string", "number", "boolean"));
}

}  // namespace
}  // namespace orvia::misc
