// The descriptor's format, its location and the errors of reading it, on a real file system.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "native-host/runtime_descriptor.hpp"
#include "native-host/tests/support.hpp"

namespace orvia::native_host {
namespace {

using testing::TempFolder;
using testing::write_file;
using E = RuntimeDescriptorError;

// GoogleTest finds PrintTo through the argument's type and prints the case name instead of the raw
// bytes of the struct. error_part is looked at only when parsing fails, so valid cases leave it
// empty.
struct ParseCase {
    const char* name;
    std::string text;
    bool valid;
    std::string error_part;  // a part of the error text
    friend void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }
};

class ParseDescriptor : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDescriptor, AcceptsOrRefuses) {
    const auto& c = GetParam();
    auto descriptor = parse_descriptor(c.text);
    // The error text is streamed so that a valid case that is refused shows why.
    EXPECT_EQ(descriptor.ok(), c.valid) << (descriptor.ok() ? "" : descriptor.error().message);
    if (!descriptor.ok()) {
        EXPECT_NE(descriptor.error().message.find(c.error_part), std::string::npos) << descriptor.error().message;
    }
}

// Puts more members before the closing brace, so the argument must be empty or start with a comma.
// The base has no updatedAt: with("") is the text of the missing-field case.
std::string with(const std::string& replacements) {
    return "{\"protocolVersion\":1,\"pid\":77,\"runtimeVersion\":\"2.0.0\",\"wsUrl\":\"ws://127.0.0.1:5000/\"" +
           replacements + "}";
}
// The time 1700000000123 does not fit in 32 bits (at most 4294967295), so the valid text already
// needs a 64-bit updatedAt.
const std::string full = with(",\"updatedAt\":1700000000123");

// The number cases sit on the limits: 4294967296 is one more than a u32 holds, and
// 18446744073709551615 is the largest u64. A repeated known key is refused, but a repeat inside an
// ignored key is accepted. The array form gives the five fields by position. Case names become
// test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Contents, ParseDescriptor,
    ::testing::Values(
        ParseCase{"complete", full, true, ""},
        ParseCase{"surrounding_whitespace", "\n " + full + " \n", true, ""},
        ParseCase{"extra_key", with(",\"updatedAt\":1,\"future\":{\"x\":[1]}"), true, ""},
        ParseCase{"duplicate_inside_ignored_key", with(",\"updatedAt\":1,\"future\":{\"x\":1,\"x\":2}"), true, ""},
        ParseCase{"array_form", R"([1, 77, "2.0.0", "ws://127.0.0.1:5000/", 5])", true, ""},
        ParseCase{"array_of_four", R"([1, 77, "2.0.0", "ws://127.0.0.1:5000/"])", false, "invalid length 4"},
        ParseCase{"missing_updated_at", with(""), false, "missing field `updatedAt`"},
        ParseCase{"duplicate_key", with(",\"updatedAt\":1,\"pid\":78"), false, "duplicate field `pid`"},
        ParseCase{"protocol_as_float",
                  R"({"protocolVersion":1.0,"pid":7,"runtimeVersion":"v","wsUrl":"u","updatedAt":1})", false,
                  "invalid type: floating point `1.0`, expected u32"},
        ParseCase{"pid_negative", R"({"protocolVersion":1,"pid":-1,"runtimeVersion":"v","wsUrl":"u","updatedAt":1})",
                  false, "invalid value: integer `-1`, expected u32"},
        ParseCase{"pid_too_large",
                  R"({"protocolVersion":1,"pid":4294967296,"runtimeVersion":"v","wsUrl":"u","updatedAt":1})", false,
                  "invalid value: integer `4294967296`, expected u32"},
        ParseCase{"pid_exponent", R"({"protocolVersion":1,"pid":1e2,"runtimeVersion":"v","wsUrl":"u","updatedAt":1})",
                  false, "invalid type: floating point"},
        ParseCase{"updated_at_u64_max", with(",\"updatedAt\":18446744073709551615"), true, ""},
        ParseCase{"updated_at_over_u64", with(",\"updatedAt\":18446744073709551616"), false, "expected u64"},
        ParseCase{"version_not_string", R"({"protocolVersion":1,"pid":7,"runtimeVersion":3,"wsUrl":"u","updatedAt":1})",
                  false, "invalid type: integer `3`, expected a string"},
        ParseCase{"not_an_object", "\"connection\"", false, "RuntimeConnectionDescriptor"},
        ParseCase{"byte_order_mark", "\xEF\xBB\xBF" + full, false, "byte-order mark"},
        ParseCase{"trailing_text", full + " x", false, "line 1"},
        ParseCase{"syntax_error_position", "{\n\"pid\": }", false, "at line 2 column"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A controlled environment: only the variables given.
EnvironmentLookup environment(std::map<std::string, std::string> variables) {
    // The map is captured by value because the returned lookup outlives this function's parameter.
    return [variables](const char* name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

TEST(DescriptorLocation, FirstOfOrviaHomeHomeAndUserProfile) {
    // ORVIA_HOME is used as it stands, and even an empty value counts as set and hides HOME. HOME
    // and USERPROFILE get "/.orvia" appended: /home/u gives /home/u/.orvia. With none of the three
    // there is no base at all.
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> base;
    } cases[] = {
        {{{"ORVIA_HOME", "/srv/agent"}, {"HOME", "/home/u"}}, "/srv/agent"},
        {{{"ORVIA_HOME", ""}, {"HOME", "/home/u"}}, ""},
        {{{"ORVIA_HOME", "rel"}}, "rel"},
        {{{"HOME", "/home/u"}, {"USERPROFILE", "/win/u"}}, "/home/u/.orvia"},
        {{{"USERPROFILE", "/win/u"}}, "/win/u/.orvia"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto base = descriptor_base_folder(environment(c.env));
        ASSERT_EQ(base.has_value(), c.base.has_value());
        if (base) {
            EXPECT_EQ(base->string(), *c.base);
        }
    }
    // An empty base gives a path relative to the working directory, and a trailing slash on the
    // base is not doubled.
    EXPECT_EQ(descriptor_path("").string(), "data/runtime/chrome/connection.json");
    EXPECT_EQ(descriptor_path("/srv/agent/").string(), "/srv/agent/data/runtime/chrome/connection.json");
}

// This case uses the real process environment, because the map lookup would skip the UTF-8 check
// in process_environment. The bytes FF and FE never occur in UTF-8, so the search must go on to
// HOME.
TEST(DescriptorLocation, VariableThatIsNotUtf8CountsAsUnset) {
    ::setenv("ORVIA_HOME", "/tmp/\xFF\xFE", 1);
    ::setenv("HOME", "/home/someone", 1);
    const auto base = descriptor_base_folder(process_environment);
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(base->string(), "/home/someone/.orvia");
}

// Each test gets a new folder. home must stay declared before file, since members are initialised
// in that order and file is built from home's path.
class ReadDescriptor : public ::testing::Test {
protected:
    TempFolder home;
    std::filesystem::path file = descriptor_path(home.path());
    Result<LocatedDescriptor, RuntimeDescriptorError> read() {
        // Only ORVIA_HOME is given, so the HOME of the machine running the tests cannot affect the
        // result.
        return read_descriptor(environment({{"ORVIA_HOME", home.path().string()}}));
    }
};

TEST_F(ReadDescriptor, ReadsTheFileUnderOrviaHomeDirectly) {
    write_file(file, full);
    auto located = read();
    ASSERT_TRUE(located.ok());
    EXPECT_EQ(located->path, file);
    EXPECT_EQ(located->descriptor.pid, 77u);
    EXPECT_EQ(located->descriptor.runtime_version, "2.0.0");
    EXPECT_EQ(located->descriptor.ws_url, "ws://127.0.0.1:5000/");
    EXPECT_EQ(located->descriptor.updated_at, 1700000000123u);
}

// Rewrites that keep the size (and may keep the time stamp): each read gives the file's text of
// the moment, as a host that remembers its last read must too.
TEST_F(ReadDescriptor, EachReadSeesTheFileAsItIsNow) {
    // "5000" occurs only in the port, and the replacement is just as long, so the size of the file
    // gives no hint of the change.
    const std::string port_5001 = std::string(full).replace(full.find("5000"), 4, "5001");
    // Each text is paired with the URL it must yield. The invalid step swaps the first key's
    // opening quote for an x, which breaks the JSON without changing its length. Going back to the
    // full text afterwards shows that an error is not remembered either.
    const struct {
        std::string text;
        const char* ws_url;  // nullptr: invalid
    } steps[] = {
        {full, "ws://127.0.0.1:5000/"}, {full, "ws://127.0.0.1:5000/"}, {port_5001, "ws://127.0.0.1:5001/"},
        {full, "ws://127.0.0.1:5000/"}, {std::string(full).replace(1, 1, "x"), nullptr},
        {full, "ws://127.0.0.1:5000/"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        write_file(file, step.text);
        auto located = read();
        ASSERT_EQ(located.ok(), step.ws_url != nullptr);
        if (step.ws_url) {
            EXPECT_EQ(located->descriptor.ws_url, step.ws_url);
            EXPECT_EQ(located->path, file);
        } else {
            EXPECT_TRUE(std::holds_alternative<E::Invalid>(located.error().variant));
        }
    }
}

// The steps share one path and run in order: the missing case needs a folder that nothing has been
// written to, and the last file step replaces the file with a directory.
TEST_F(ReadDescriptor, EachFailureIsItsVariant) {
    auto missing = read();
    ASSERT_FALSE(missing.ok());
    ASSERT_TRUE(std::holds_alternative<E::Missing>(missing.error().variant));
    EXPECT_EQ(std::get<E::Missing>(missing.error().variant).path, file);

    // A byte that is not UTF-8 fails as a read error, before the JSON is looked at.
    write_file(file, "{\"pid\": \xFF}");
    auto not_utf8 = read();
    ASSERT_FALSE(not_utf8.ok());
    ASSERT_TRUE(std::holds_alternative<E::ReadFailed>(not_utf8.error().variant));
    EXPECT_EQ(std::get<E::ReadFailed>(not_utf8.error().variant).text, "stream did not contain valid UTF-8");

    // A byte-order mark is valid UTF-8, so it gets through the read and is refused by the parser,
    // which makes it Invalid and not ReadFailed.
    write_file(file, "\xEF\xBB\xBF" + full);
    auto bom = read();
    ASSERT_FALSE(bom.ok());
    EXPECT_TRUE(std::holds_alternative<E::Invalid>(bom.error().variant));

    write_file(file, R"({"protocolVersion":2,"pid":7,"runtimeVersion":"v","wsUrl":"u","updatedAt":1})");
    auto mismatch = read();
    ASSERT_FALSE(mismatch.ok());
    ASSERT_TRUE(std::holds_alternative<E::ProtocolMismatch>(mismatch.error().variant));
    EXPECT_EQ(std::get<E::ProtocolMismatch>(mismatch.error().variant).protocol_version, 2u);

    // Version 2 with a field missing is invalid: the format is checked before the version.
    write_file(file, R"({"protocolVersion":2,"pid":7,"runtimeVersion":"v","wsUrl":"u"})");
    auto invalid = read();
    ASSERT_FALSE(invalid.ok());
    EXPECT_TRUE(std::holds_alternative<E::Invalid>(invalid.error().variant));

    // The file has to go first, because a directory cannot be created over it. The path then
    // exists but cannot be read as a file, which must not be reported as Missing.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    auto folder = read();
    ASSERT_FALSE(folder.ok());
    ASSERT_TRUE(std::holds_alternative<E::ReadFailed>(folder.error().variant));
    EXPECT_EQ(std::get<E::ReadFailed>(folder.error().variant).text, "Is a directory (os error 21)");

    // No lookup succeeds here, so the search ends before there is a path to try.
    EXPECT_TRUE(std::holds_alternative<E::NoHome>(read_descriptor(environment({})).error().variant));
}

// Root ignores permissions, so the check runs in a child that gives up root.
TEST_F(ReadDescriptor, FolderThatCannotBeSearchedIsMissing) {
    write_file(file, full);
    using std::filesystem::perms;
    // Others may pass through the top folder, so a child that has changed its user is stopped at
    // "data" and not earlier.
    std::filesystem::permissions(home.path(), perms::owner_all | perms::others_read | perms::others_exec);
    std::filesystem::permissions(home.path() / "data", perms::none);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is dropped first, as a process that has given up root may no longer change it.
        // Exit code 3 means that root could not be dropped, apart from 1 for a wrong result. The
        // child leaves by _exit so that it neither runs the fixture's clean-up on the shared
        // folder nor goes on with the test run.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto located = read();
        const bool missing = !located.ok() && std::holds_alternative<E::Missing>(located.error().variant);
        ::_exit(missing ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Access is restored before the assertions, which may end the test: TempFolder resets only the
    // top folder and could not empty a closed "data" without root.
    std::filesystem::permissions(home.path() / "data", std::filesystem::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvia::native_host
