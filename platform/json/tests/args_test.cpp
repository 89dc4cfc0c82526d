/*
 * Checks how JSON becomes C++ records and, above all, the exact error texts. The structs at the
 * top declare their fields through ORVIA_JSON_RECORD or a hand-written orvia_json_fields overload.
 * The tests then read them through two pairs of functions: read_args and read_value take a value
 * that is already parsed, while parse_args and parse_value take text. The args forms wrap a
 * conversion error with the key and the command name; the value forms report the bare reason.
 */
#include "platform/json/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvia::json {
namespace {

// The order of the members matters to the tests: when several are wrong, the error for the first
// declared one is expected.
struct CopyArgs {
    std::string source;
    std::string destination;
    std::optional<bool> overwrite;
};
ORVIA_JSON_RECORD(CopyArgs, source, destination, overwrite)

struct ZipArgs {
    std::string source_dir;
    std::string output_zip_path;
    std::optional<std::uint32_t> compression_level;
};
ORVIA_JSON_RECORD(ZipArgs, source_dir, output_zip_path, compression_level)

struct Inner {
    std::string name;
    std::optional<std::string> note;
};
ORVIA_JSON_RECORD(Inner, name, note)

struct Outer {
    Inner inner;
    std::vector<Inner> items;
    std::map<std::string, std::string> headers;
    // Takes a JSON value of whatever kind, null included, but its key must be present.
    nlohmann::json extra;
};
ORVIA_JSON_RECORD(Outer, inner, items, headers, extra)

struct WatchArgs {
    std::string path;
    // The initializer is the default: it is what remains when the key is absent.
    std::uint64_t debounce_ms = 500;
    bool recursive = true;
};
// Mixes three kinds of field: path is required, debounce_ms falls back to its initializer and is
// read from the key debounceMs, and recursive is read from exactly Recursive_Flag, with no
// camel-casing.
inline auto orvia_json_fields(std::type_identity<WatchArgs>) {
    return record<WatchArgs>("WatchArgs", field("path", &WatchArgs::path),
                             field_or_default("debounce_ms", &WatchArgs::debounce_ms),
                             field_key("Recursive_Flag", &WatchArgs::recursive, Presence::Defaulted));
}

struct Descriptor {
    std::uint32_t protocol_version = 0;
    std::uint32_t pid = 0;
    std::string runtime_version;
    std::string ws_url;
    std::uint64_t updated_at = 0;
};
ORVIA_JSON_RECORD(Descriptor, protocol_version, pid, runtime_version, ws_url, updated_at)

struct NoArgs {};
inline auto orvia_json_fields(std::type_identity<NoArgs>) { return record<NoArgs>("NoArgs"); }

// Dereferences the result without a check, so the text must be valid JSON without repeated keys,
// which parse_strict refuses by default.
nlohmann::json parsed(std::string_view text) { return *parse_strict(text); }

// Each underscore goes and the letter after it becomes upper case, so output_zip_path changes in
// two places; a name without an underscore is left as it is.
TEST(CamelCase, ConvertsDeclaredNames) {
    EXPECT_EQ(camel_case("source_dir"), "sourceDir");
    EXPECT_EQ(camel_case("output_zip_path"), "outputZipPath");
    EXPECT_EQ(camel_case("path"), "path");
    EXPECT_EQ(camel_case("debounce_ms"), "debounceMs");
    EXPECT_EQ(camel_case("on_progress"), "onProgress");
}

TEST(ReadArgs, ObjectFormWithCamelCaseKeysAndUnknownKeysIgnored) {
    auto copy = read_args<CopyArgs>(parsed(R"({"source":"/a","destination":"/b","other":[1]})"), "copy_path");
    ASSERT_TRUE(copy.ok()) << copy.error().message;
    EXPECT_EQ(copy->source, "/a");
    EXPECT_EQ(copy->destination, "/b");
    // A missing optional and the explicit null below both read as nullopt.
    EXPECT_EQ(copy->overwrite, std::nullopt);

    EXPECT_EQ(read_args<CopyArgs>(parsed(R"({"source":"a","destination":"b","overwrite":null})"), "c")->overwrite,
              std::nullopt);
    EXPECT_EQ(read_args<CopyArgs>(parsed(R"({"source":"a","destination":"b","overwrite":true})"), "c")->overwrite,
              true);

    auto zip = read_args<ZipArgs>(parsed(R"({"sourceDir":"d","outputZipPath":"o.zip","compressionLevel":9})"), "zip");
    ASSERT_TRUE(zip.ok()) << zip.error().message;
    EXPECT_EQ(zip->source_dir, "d");
    EXPECT_EQ(zip->output_zip_path, "o.zip");
    EXPECT_EQ(zip->compression_level, 9u);

    EXPECT_TRUE(read_args<NoArgs>(parsed("{}"), "ping").ok());
}

TEST(ReadArgs, ErrorsNameKeyCommandAndReason) {
    // Each row pairs a text with the whole expected message. With destination missing and
    // overwrite mistyped, destination is reported because it is declared first; the order of the
    // keys in the text plays no part, as the row that gives destination before source shows.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"destination":"b"})",
         "invalid args `source` for command `copy_path`: command copy_path missing required key source"},
        {R"({"source":5,"destination":"b"})",
         "invalid args `source` for command `copy_path`: invalid type: integer `5`, expected a string"},
        {R"({"source":null,"destination":"b"})",
         "invalid args `source` for command `copy_path`: invalid type: null, expected a string"},
        {R"({"source":"a","destination":"b","overwrite":"yes"})",
         R"(invalid args `overwrite` for command `copy_path`: invalid type: string "yes", expected a boolean)"},
        // Declaration order decides which error is reported.
        {R"({"source":"a","overwrite":1})",
         "invalid args `destination` for command `copy_path`: command copy_path missing required key destination"},
        {R"({"destination":{},"source":[]})",
         "invalid args `source` for command `copy_path`: invalid type: sequence, expected a string"},
        // A value that is not an object has no keys.
        {R"(["a","b"])", "invalid args `source` for command `copy_path`: command copy_path missing required key source"},
        {"null", "invalid args `source` for command `copy_path`: command copy_path missing required key source"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto read = read_args<CopyArgs>(parsed(text), "copy_path");
        // ASSERT rather than EXPECT, so that error() is not reached after a read that succeeded.
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message, message);
    }
    // The key is looked up in camel case, so the declared spelling source_dir counts as an unknown
    // key and sourceDir as missing.
    EXPECT_EQ(read_args<ZipArgs>(parsed(R"({"source_dir":"d","outputZipPath":"o"})"), "zip").error().message,
              "invalid args `sourceDir` for command `zip`: command zip missing required key sourceDir");
}

// Folds success into the text "ok", so that accepted and refused inputs can share one table.
template <class T>
std::string read_error(std::string_view text) {
    auto read = parse_value<T>(text);
    return read.ok() ? "ok" : read.error().message;
}

TEST(ReadValue, IntegersAreRangeCheckedPerType) {
    // Limits are tried from both sides: 4294967295 fits u32 and 4294967296 does not. An integer
    // out of range is an invalid value, whereas a number written with a fraction or exponent is an
    // invalid type even if it is whole, so 1.0 and 1e2 are refused for u32. The latter is shown as
    // 100.0, since the parsed float no longer knows how it was written.
    const std::pair<std::string, std::string> cases[] = {
        {read_error<std::uint8_t>("255"), "ok"},
        {read_error<std::uint8_t>("256"), "invalid value: integer `256`, expected u8"},
        {read_error<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16"},
        {read_error<std::uint32_t>("4294967295"), "ok"},
        {read_error<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {read_error<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32"},
        {read_error<std::uint32_t>("1.5"), "invalid type: floating point `1.5`, expected u32"},
        {read_error<std::uint32_t>("1.0"), "invalid type: floating point `1.0`, expected u32"},
        {read_error<std::uint32_t>("1e2"), "invalid type: floating point `100.0`, expected u32"},
        {read_error<std::uint32_t>("\"7\""), R"(invalid type: string "7", expected u32)"},
        {read_error<std::uint32_t>("true"), "invalid type: boolean `true`, expected u32"},
        {read_error<std::uint64_t>("18446744073709551615"), "ok"},
        {read_error<std::uint64_t>("-9223372036854775808"),
         "invalid value: integer `-9223372036854775808`, expected u64"},
        {read_error<std::int32_t>("-2147483648"), "ok"},
        {read_error<std::int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
        {read_error<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32"},
        {read_error<std::int64_t>("9223372036854775807"), "ok"},
        {read_error<std::int64_t>("9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {read_error<double>("3"), "ok"},
        {read_error<double>("-2.5e-3"), "ok"},
        {read_error<double>("\"x\""), R"(invalid type: string "x", expected f64)"},
        {read_error<bool>("1"), "invalid type: integer `1`, expected a boolean"},
        {read_error<std::string>("{}"), "invalid type: map, expected a string"},
        {read_error<std::string>("\"a\\\"b\\n\""), R"(invalid type: string "a\"b\n", expected u8)"},
    };
    // The last row checks how a string is shown when it does not fit.
    for (std::size_t i = 0; i + 1 < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second);
    // The quote and the newline inside the string come back escaped in the message.
    EXPECT_EQ(read_error<std::uint8_t>("\"a\\\"b\\n\""), R"(invalid type: string "a\"b\n", expected u8)");
    EXPECT_EQ(*parse_value<std::int64_t>("-42"), -42);
    // The largest u64 has to arrive exactly; a detour through double would round it up to 2^64.
    EXPECT_EQ(*parse_value<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(*parse_value<double>("3"), 3.0);
}

TEST(ReadValue, ValuesBuiltInCodeReadLikeParsedOnes) {
    // A non-negative integer built in code is stored signed by nlohmann.
    EXPECT_EQ(*read_value<std::uint32_t>(nlohmann::json(7)), 7u);
    // This has the same stored kind as the 7 above, so it is the value and not the storage that
    // decides.
    EXPECT_EQ(read_value<std::uint32_t>(nlohmann::json(-7)).error().message,
              "invalid value: integer `-7`, expected u32");
}

TEST(ReadArgs, NestedRecordsListsMapsAndPassthrough) {
    // The first item is an array, whose elements fill the fields of Inner by position; the second
    // is an object with a null note.
    auto outer = read_args<Outer>(
        parsed(R"({"inner":{"name":"n"},"items":[["a","x"],{"name":"b","note":null}],
                   "headers":{"X-A":"1"},"extra":{"any":[1,{"k":null}]}})"),
        "nested");
    ASSERT_TRUE(outer.ok()) << outer.error().message;
    EXPECT_EQ(outer->inner.name, "n");
    ASSERT_EQ(outer->items.size(), 2u);
    EXPECT_EQ(outer->items[0].name, "a");
    EXPECT_EQ(outer->items[0].note, "x");
    EXPECT_EQ(outer->items[1].name, "b");
    EXPECT_EQ(outer->items[1].note, std::nullopt);
    EXPECT_EQ(outer->headers, (std::map<std::string, std::string>{{"X-A", "1"}}));
    EXPECT_EQ(outer->extra, parsed(R"({"any":[1,{"k":null}]})"));

    // Completes the rows that set just inner: it adds the other required keys and the closing
    // brace.
    const std::string rest = R"(,"items":[],"headers":{},"extra":null})";
    // Errors from nested records name the outermost key, so a wrong name in the second item is
    // reported against items, without an index. The array form needs an element for each field,
    // optional ones too: ["a"] fails with length 1, while in ["a",null,1] the null passes for note
    // and the third element is the error.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"inner":{"note":"x"})" + rest, "invalid args `inner` for command `nested`: missing field `name`"},
        {R"({"inner":"x")" + rest,
         R"(invalid args `inner` for command `nested`: invalid type: string "x", expected struct Inner)"},
        {R"({"inner":["a"])" + rest,
         "invalid args `inner` for command `nested`: invalid length 1, expected struct Inner with 2 elements"},
        {R"({"inner":["a",null,1])" + rest,
         "invalid args `inner` for command `nested`: invalid length 3, expected fewer elements in array"},
        {R"({"inner":[1,null])" + rest,
         "invalid args `inner` for command `nested`: invalid type: integer `1`, expected a string"},
        {R"({"inner":{"name":"a"},"items":[{"name":"b"},{"name":2}],"headers":{},"extra":1})",
         "invalid args `items` for command `nested`: invalid type: integer `2`, expected a string"},
        {R"({"inner":{"name":"a"},"items":{},"headers":{},"extra":1})",
         "invalid args `items` for command `nested`: invalid type: map, expected a sequence"},
        {R"({"inner":{"name":"a"},"items":[],"headers":{"a":1},"extra":1})",
         "invalid args `headers` for command `nested`: invalid type: integer `1`, expected a string"},
        {R"({"inner":{"name":"a"},"items":[],"headers":[],"extra":1})",
         "invalid args `headers` for command `nested`: invalid type: sequence, expected a map"},
        {R"({"inner":{"name":"a"},"items":[],"headers":{}})",
         "invalid args `extra` for command `nested`: command nested missing required key extra"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto read = read_args<Outer>(parsed(text), "nested");
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message, message);
    }
}

// Here a present but wrong field outranks a missing one: pid -1 is reported even though
// protocolVersion, declared earlier, is absent. read_args differs: it reports a missing
// destination before a mistyped overwrite.
TEST(ReadValue, RecordReportsTypeErrorsBeforeTheFirstMissingField) {
    EXPECT_EQ(read_error<Descriptor>(R"({"pid":1})"), "missing field `protocolVersion`");
    EXPECT_EQ(read_error<Descriptor>(R"({"pid":-1})"), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read_error<Descriptor>("[]"), "invalid length 0, expected struct Descriptor with 5 elements");
    EXPECT_EQ(read_error<Descriptor>("7"), "invalid type: integer `7`, expected struct Descriptor");
}

TEST(ReadArgs, DefaultsAndExactKeys) {
    auto watch = read_args<WatchArgs>(parsed(R"({"path":"/w"})"), "watch");
    ASSERT_TRUE(watch.ok()) << watch.error().message;
    EXPECT_EQ(watch->debounce_ms, 500u);
    EXPECT_TRUE(watch->recursive);

    watch = read_args<WatchArgs>(parsed(R"({"path":"/w","debounceMs":20,"Recursive_Flag":false})"), "watch");
    ASSERT_TRUE(watch.ok()) << watch.error().message;
    EXPECT_EQ(watch->debounce_ms, 20u);
    EXPECT_FALSE(watch->recursive);

    // For a defaulted field null is not the same as absent: it is refused, whereas an optional
    // field takes it.
    EXPECT_EQ(read_args<WatchArgs>(parsed(R"({"path":"/w","debounceMs":null})"), "watch").error().message,
              "invalid args `debounceMs` for command `watch`: invalid type: null, expected u64");
}

TEST(ParseArgs, DuplicateDeclaredKeysAreRefusedOthersIgnored) {
    // Repeats of declared keys are refused, while those of x, which CopyArgs does not declare,
    // pass. Errors in the text itself come without the "invalid args" wrapper. The cut-off text
    // has 14 bytes, so its end is reported at column 15.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"source":"a","source":"b","destination":"c"})",
         "invalid args `source` for command `copy_path`: duplicate field `source`"},
        {R"({"source":"a","destination":"b","x":1,"x":2})", "ok"},
        {R"({"source":"a","destination":"b","overwrite":true,"overwrite":false})",
         "invalid args `overwrite` for command `copy_path`: duplicate field `overwrite`"},
        {R"({"source":"a",)", "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 15"},
        {"\xEF\xBB\xBF{}", "unexpected byte-order mark at line 1 column 1"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto read = parse_args<CopyArgs>(text, "copy_path");
        EXPECT_EQ(read.ok() ? "ok" : read.error().message, message);
    }

    const std::string rest = R"(,"items":[],"headers":{},"extra":null})";
    // The duplicate check follows the record structure: a repeat is refused where it hits a
    // declared field of Inner, directly or inside a list, and passes where the key is unknown or
    // belongs to a map or passthrough value. The message names the outermost key first, then the
    // repeated field.
    const std::pair<std::string, std::string> nested[] = {
        {R"({"inner":{"name":"a","name":"b"})" + rest,
         "invalid args `inner` for command `nested`: duplicate field `name`"},
        {R"({"inner":{"name":"a"},"items":[{"name":"a"},{"name":"b","note":"1","note":"2"}],"headers":{},"extra":1})",
         "invalid args `items` for command `nested`: duplicate field `note`"},
        {R"({"inner":{"name":"a","other":1,"other":2})" + rest, "ok"},
        // Maps and passthrough values keep the last value, as when they are read on their own.
        {R"({"inner":{"name":"a"},"items":[],"headers":{"h":"1","h":"2"},"extra":{"k":1,"k":2}})", "ok"},
        // The same key in two different objects is not a duplicate.
        {R"({"inner":{"name":"a"},"items":[{"name":"a"},{"name":"b"}],"headers":{},"extra":{"name":1}})", "ok"},
    };
    for (const auto& [text, message] : nested) {
        SCOPED_TRACE(text);
        auto read = parse_args<Outer>(text, "nested");
        EXPECT_EQ(read.ok() ? "ok" : read.error().message, message);
    }
    // Success alone does not show which value was kept, so the content of the map is checked too.
    auto last = parse_args<Outer>(R"({"inner":{"name":"a"},"items":[],"headers":{"h":"1","h":"2"},"extra":0})", "n");
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->headers.at("h"), "2");
}

TEST(ParseValue, DescriptorLikeRecordFromText) {
    // The updatedAt value does not fit in 32 bits, and extra is an undeclared key that must be
    // ignored.
    auto descriptor = parse_value<Descriptor>(
        R"({"protocolVersion":1,"pid":42,"runtimeVersion":"1.2.3","wsUrl":"ws://127.0.0.1:9/","updatedAt":1700000000000,"extra":true})");
    ASSERT_TRUE(descriptor.ok()) << descriptor.error().message;
    EXPECT_EQ(descriptor->protocol_version, 1u);
    EXPECT_EQ(descriptor->pid, 42u);
    EXPECT_EQ(descriptor->ws_url, "ws://127.0.0.1:9/");
    EXPECT_EQ(descriptor->updated_at, 1700000000000u);

    // The elements follow the declaration order, so "v" lands in runtime_version.
    auto as_array = parse_value<Descriptor>(R"([1,42,"v","ws://127.0.0.1:9/",5])");
    ASSERT_TRUE(as_array.ok()) << as_array.error().message;
    EXPECT_EQ(as_array->runtime_version, "v");

    // The duplicate is reported although three required fields are missing as well.
    EXPECT_EQ(read_error<Descriptor>(R"({"protocolVersion":1,"pid":2,"pid":3})"), "duplicate field `pid`");
    // 1e0 equals 1 but is parsed as a float, and its wrong type is reported ahead of the missing
    // fields.
    EXPECT_EQ(read_error<Descriptor>(R"({"protocolVersion":1e0})"),
              "invalid type: floating point `1.0`, expected u32");
    EXPECT_EQ(read_error<Descriptor>("\xEF\xBB\xBF{}"), "unexpected byte-order mark at line 1 column 1");
}

}  // namespace
}  // namespace orvia::json
