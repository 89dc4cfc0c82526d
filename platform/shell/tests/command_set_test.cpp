// One declaration per command: the call reads its arguments and writes its result from the same
// records the catalogue describes.

#include "platform/shell/command_set.hpp"
#include "platform/shell/tests/fixture.hpp"

#include <gmock/gmock.h>

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace orvia::shell {

enum class Mood { Calm, Busy };
// The std::type_identity parameter lets argument-dependent lookup find this function in Mood's
// namespace without needing a Mood value. Busy is spelled busy-now on the wire, so a test can tell
// the declared name from the enumerator's own.
inline auto orvia_json_enum(std::type_identity<Mood>) {
    return json::enumeration<Mood>("Mood", {{Mood::Calm, "calm"}, {Mood::Busy, "busy-now"}});
}

struct Reading {
    std::string file_name;
    std::uint64_t size = 0;
    // Written as null when empty, unlike Snake::hint, which is left out.
    std::optional<std::string> note;
    Mood mood = Mood::Calm;
    std::vector<std::optional<std::uint32_t>> samples;
};
// The list fixes both the keys and their order in the output: file_name becomes fileName, and the
// JSON follows this sequence.
ORVIA_JSON_RECORD(Reading, file_name, size, note, mood, samples)
inline TypeDocs orvia_type_docs(std::type_identity<Reading>) { return {"One reading.", {{"size", "In bytes."}}}; }

struct Snake {
    std::string os_locale;
    std::optional<std::string> hint;
};
// Written by hand where the macro's conventions do not fit: os_locale keeps its underscore instead
// of becoming osLocale, and an empty hint produces no key at all.
inline auto orvia_json_fields(std::type_identity<Snake>) {
    return json::record<Snake>("Snake", json::field_key("os_locale", &Snake::os_locale),
                               json::field_omitted("hint", &Snake::hint));
}

// Mixes a required string, an optional flag, a map and a channel. A call may leave out deep, but
// not on_progress, which arrives as a string such as __CHANNEL__:7.
struct ReadArgs {
    std::string source_dir;
    std::optional<bool> deep;
    std::map<std::string, std::string> headers;
    Channel<Reading> on_progress;
};
ORVIA_JSON_RECORD(ReadArgs, source_dir, deep, headers, on_progress)

struct CountArgs {
    // Unsigned, so a JSON -1 is refused while the arguments are read and the handler does not run.
    std::uint32_t lookback_days = 0;
};
ORVIA_JSON_RECORD(CountArgs, lookback_days)

namespace {

using testing::Harness;
using testing::test_context;

// Builds a new set on each call, with coroutine, blocking and inline commands. The order of the
// add calls matters: names() returns it, and the catalogue lists types by first mention.
CommandSet sample_set() {
    CommandSet set("sample");
    // The coroutine takes its arguments by value, so they live in its frame and would stay valid
    // across a suspension.
    set.add(task<ReadArgs>("read", "Reads.", [](AppHandle, ReadArgs args) -> asio::awaitable<Result<Reading>> {
        // Echoes the input so that the reply proves what was read: size is the number of headers,
        // and note is set when deep was given.
        co_return Reading{args.source_dir, args.headers.size(), args.deep ? std::optional<std::string>("deep") : std::nullopt,
                          Mood::Busy, {1u, std::nullopt}};
    }));
    set.add(blocking_task<CountArgs>(
        "count", "", [](AppHandle&, const CountArgs& args) -> Result<std::uint64_t> {
            // The exception does not end the process: the lambda after the handler turns its text
            // into the command's error, here Count task failed: zero days.
            if (args.lookback_days == 0) throw std::runtime_error("zero days");
            // The 2ull widens the product to 64 bits, so 4294967295 gives 8589934590 instead of
            // wrapping.
            return args.lookback_days * 2ull;
        },
        [](const CountArgs&, const std::string& what) { return "Count task failed: " + what; }));
    set.add(inline_command<NoArgs>("snake", "", [](AppHandle&, const NoArgs&) -> Result<Snake> {
        return Snake{"en-US", std::nullopt};
    }));
    // A handler may take the CommandCall as a third parameter to learn which window called. A
    // successful Result<void> is answered with null.
    set.add(inline_command<NoArgs>("nothing", "", [](AppHandle&, const NoArgs&, const CommandCall& call) -> Result<void> {
        if (call.caller.window != "main") return fail("wrong caller");
        return {};
    }));
    set.event<Reading>("reading-taken");
    set.event<Mood>("app://mood", "", false);
    return set;
}

TEST(CommandSet, CatalogueDescribesWhatTheRecordsReadAndWrite) {
    const auto set = sample_set();
    const auto& catalogue = set.catalogue();
    EXPECT_EQ(catalogue.plugin, "sample");
    EXPECT_THAT(set.names(), ::testing::ElementsAre("read", "count", "snake", "nothing"));

    const auto* read = catalogue.command("read");
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->asynchronous);
    EXPECT_EQ(read->documentation, "Reads.");
    struct Row {
        std::string name, key, spelling, typescript;
        bool optional;
    };
    // An optional argument shows up twice, as a null alternative in the type and as optional on
    // the argument itself. Spelling uses the C++ side's names, such as bool, and typescript the
    // interface's, such as boolean.
    const std::vector<Row> rows{
        {"source_dir", "sourceDir", "string", "string", false},
        {"deep", "deep", "bool | null", "boolean | null", true},
        {"headers", "headers", "Record<string, string>", "Record<string, string>", false},
        {"on_progress", "onProgress", "Channel<Reading>", "Channel<Reading>", false},
    };
    // Stops here on a mismatch, so the loop cannot index past the shorter list.
    ASSERT_EQ(read->arguments.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(read->arguments[i].name, rows[i].name);
        EXPECT_EQ(read->arguments[i].key, rows[i].key);
        EXPECT_EQ(read->arguments[i].type.spelling(), rows[i].spelling);
        EXPECT_EQ(read->arguments[i].type.typescript(), rows[i].typescript);
        EXPECT_EQ(read->arguments[i].optional, rows[i].optional);
    }
    EXPECT_EQ(read->result.spelling(), "Reading");
    EXPECT_EQ(catalogue.command("count")->result.spelling(), "u64");
    EXPECT_EQ(catalogue.command("count")->arguments.at(0).type.spelling(), "u32");
    EXPECT_FALSE(catalogue.command("snake")->asynchronous);
    EXPECT_EQ(catalogue.command("nothing")->result.typescript(), "null");

    // Named types in order of first mention, each once.
    std::vector<std::string> names;
    for (const auto& type : catalogue.types) names.push_back(type.name);
    // ReadArgs and CountArgs are absent because their fields are listed as command arguments.
    // Reading is also named by a channel, a result and an event, yet appears once; Mood follows it
    // as the type of one of its fields.
    EXPECT_THAT(names, ::testing::ElementsAre("Reading", "Mood", "Snake"));
    const auto* reading = catalogue.type("Reading");
    EXPECT_EQ(reading->documentation, "One reading.");
    std::vector<std::string> keys, types;
    for (const auto& field : reading->fields) {
        keys.push_back(field.key);
        types.push_back(field.type.typescript());
    }
    EXPECT_THAT(keys, ::testing::ElementsAre("fileName", "size", "note", "mood", "samples"));
    // The null alternative is parenthesised before the array brackets; without that, the type
    // would mean a number or an array of nulls.
    EXPECT_THAT(types, ::testing::ElementsAre("string", "number", "string | null", "Mood", "(number | null)[]"));
    EXPECT_EQ(reading->fields[1].documentation, "In bytes.");
    EXPECT_THAT(catalogue.type("Mood")->variants, ::testing::ElementsAre("calm", "busy-now"));
    EXPECT_TRUE(catalogue.type("Mood")->enumeration);
    // A field left out while empty is optional, and not "| null".
    const auto& hint = catalogue.type("Snake")->fields.at(1);
    EXPECT_TRUE(hint.optional);
    EXPECT_EQ(hint.type.spelling(), "string");

    ASSERT_EQ(catalogue.events.size(), 2u);
    EXPECT_EQ(catalogue.events[0].wire_name, "plugin:sample:reading-taken");
    EXPECT_EQ(catalogue.events[1].wire_name, "app://mood");
    EXPECT_EQ(catalogue.events[1].payload.spelling(), "Mood");
}

TEST(CommandSet, CallsReadTheArgumentsAndWriteTheResultFromTheDeclaration) {
    Harness h;
    Builder builder;
    // The set is a temporary that is gone after this statement, so the table has to work without
    // it when the commands are called later.
    builder.plugin(PluginBuilder("sample").commands(sample_set().table()).build());
    ASSERT_TRUE(h.build(std::move(builder), test_context({"plugin:sample|read", "plugin:sample|count",
                                                          "plugin:sample|snake", "plugin:sample|nothing"})));
    h->start();
    // The calls below are made as this window, and the nothing command compares the caller with
    // its label.
    ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "main", .url = "/main"}));

    auto read = h->invoke("main", "plugin:sample|read",
                          {{"sourceDir", "/s"}, {"deep", true}, {"headers", {{"a", "b"}}}, {"onProgress", "__CHANNEL__:7"}});
    ASSERT_TRUE(read) << read.error().message;
    // Comparing the dumped text also checks key order, which follows the record and is not
    // alphabetical.
    EXPECT_EQ(read->dump(), R"({"fileName":"/s","size":1,"note":"deep","mood":"busy-now","samples":[1,null]})");

    struct Case {
        const char* command;
        nlohmann::json args;
        const char* answer;  // the JSON answer, or the error text
        bool ok;
    };
    // The first case omits deep as well, yet the error names onProgress. The second has a bad
    // sourceDir and lacks headers and onProgress, and the reply reports just sourceDir, the first
    // in declaration order.
    const Case cases[] = {
        {"plugin:sample|read", {{"sourceDir", "/s"}, {"headers", nlohmann::json::object()}},
         "invalid args `onProgress` for command `read`: command read missing required key onProgress", false},
        {"plugin:sample|read", {{"sourceDir", 5}},
         "invalid args `sourceDir` for command `read`: invalid type: integer `5`, expected a string", false},
        {"plugin:sample|count", {{"lookbackDays", 3}}, "6", true},
        {"plugin:sample|count", {{"lookbackDays", -1}},
         "invalid args `lookbackDays` for command `count`: invalid value: integer `-1`, expected u32", false},
        {"plugin:sample|count", {{"lookbackDays", 0}}, "Count task failed: zero days", false},
        {"plugin:sample|snake", nlohmann::json::object(), R"({"os_locale":"en-US"})", true},
        {"plugin:sample|nothing", nlohmann::json::object(), "null", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
        auto reply = h->invoke("main", c.command, c.args);
        if (c.ok) {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->dump(), c.answer);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message, c.answer);
        }
    }
}

// A key is made only by declaring the event, so what our plugins emit is always in a catalogue.
static_assert(!std::is_constructible_v<EventKey<Reading>, std::string>);
// A default-made key would carry no declared event.
static_assert(!std::is_default_constructible_v<EventKey<Reading>>);

TEST(CommandSet, EventsAreEmittedThroughTheirKeysWithTheDeclaredPayload) {
    // This set is not given to the application built below: a key holds its own wire name, so
    // emitting needs nothing else from the set.
    CommandSet set("sample");
    const auto sent = set.event<Reading>("reading-sent");
    const auto mood = set.event<Mood>("app://mood-sent", "", false);
    EXPECT_EQ(sent.name(), "plugin:sample:reading-sent");
    EXPECT_EQ(mood.name(), "app://mood-sent");
    ASSERT_EQ(set.catalogue().events.size(), 2u);
    EXPECT_EQ(set.catalogue().events[0].wire_name, sent.name());
    EXPECT_EQ(set.catalogue().events[1].payload.spelling(), "Mood");

    Harness h;
    ASSERT_TRUE(h.build(Builder{}));
    h->start();
    std::vector<std::string> heard;
    for (const auto* name : {"plugin:sample:reading-sent", "app://mood-sent", "sample:undeclared"})
        ASSERT_TRUE(h.handle().listen(name, [&](const Event& e) { heard.push_back(e.name + " " + e.payload.dump()); }));

    ASSERT_TRUE(h.handle().emit(sent, Reading{"a.wav", 3, std::nullopt, Mood::Busy, {}}));
    ASSERT_TRUE(h.handle().emit(mood, Mood::Calm));
    // The untyped escape, for the events the interface names itself.
    ASSERT_TRUE(h.handle().emit_untyped("sample:undeclared", 1));
    // Read straight after the emits with no waiting, so the listeners must have run before each
    // emit returned. The empty optional and the empty vector arrive as null and [].
    EXPECT_THAT(heard, ::testing::ElementsAre(
                           R"(plugin:sample:reading-sent {"fileName":"a.wav","size":3,"note":null,"mood":"busy-now","samples":[]})",
                           R"(app://mood-sent "calm")", "sample:undeclared 1"));
}

TEST(CommandSet, EnumerationsAreReadByTheirWireNames) {
    EXPECT_EQ(json::read_value<Mood>(nlohmann::json("busy-now")).value(), Mood::Busy);
    // Busy is the enumerator's C++ name, not its wire name, so it is refused, and the message
    // lists the accepted names in declared order.
    auto unknown = json::read_value<Mood>(nlohmann::json("Busy"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unknown variant `Busy`, expected one of `calm`, `busy-now`");
    EXPECT_EQ(json::write_value(Mood::Calm).dump(), R"("calm")");
}

}  // namespace
}  // namespace orvia::shell
