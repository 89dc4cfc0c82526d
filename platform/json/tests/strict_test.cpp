/*
 * Pins the contract of parse_strict and parse_strict_ordered: which texts are accepted, which are
 * refused, and the wording and position of each message callers may see. Accepted cases compare
 * the resulting value. Refused ones first assert failure and then read the error, so a wrongly
 * accepted text ends the test before error() is used. Positions count lines and columns from 1.
 * Later tests pass StrictOptions to move the depth limit or relax the default refusals.
 */
#include "platform/json/strict.hpp"

#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvia::json {
namespace {

// Gives the opening brackets first, so nested_arrays(3) is "[[[]]]" and the bracket that opens
// level n stands at column n.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ParseStrict, AcceptsOneValueWithSurroundingWhitespace) {
    const std::string cases[] = {R"({"a":1,"b":[true,null,"x"]})", " 1 ", "\"x\"\n", "[]\r\n\t ",
                                 R"([{"k":1},{"k":2}])", R"({"a":{"a":{"a":1}}})", "\"caf\xC3\xA9\""};
    for (const auto& text : cases) {
        auto parsed = parse_strict(text);
        // The streamed operands are evaluated only when the expectation fails, so error() is not
        // called on a successful parse.
        EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error().message;
    }
    // The number n is 2^64-1, the largest unsigned 64-bit integer, which a signed one could not
    // hold.
    EXPECT_EQ(*parse_strict(R"({"n":18446744073709551615,"m":-5,"f":1.5})"),
              (nlohmann::json{{"n", 18446744073709551615ull}, {"m", -5}, {"f", 1.5}}));
}

TEST(ParseStrict, RejectsBadTextWithPositionedMessages) {
    // A duplicate is reported at the closing quote of the second key: in {"a":1,"a":2} that quote
    // is character 10. Keys are compared per object, so the k of two sibling objects does not
    // clash. A newline inside a key is shown escaped.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"a":1,"a":2})", "duplicate key `a` at line 1 column 10"},
        {R"({"x":{"b":1,"b":2}})", "duplicate key `b` at line 1 column 15"},
        {R"([{"k":1},{"k":1,"k":2}])", "duplicate key `k` at line 1 column 19"},
        {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate key `a` at line 3 column 5"},
        {"{\"a\\nb\":1,\"a\\nb\":2}", "duplicate key `a\\nb` at line 1 column 16"},
        {"\xEF\xBB\xBF{}", "unexpected byte-order mark at line 1 column 1"},
        {"{} x", "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input at line 1 column 4"},
        {"x", "syntax error while parsing value - invalid literal; last read: 'x' at line 1 column 1"},
        {"{}{}", "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 3"},
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_strict(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message, message);
    }
}

// Among the cases are a lead byte without its continuation, a lone high surrogate and 1e400, which
// exceeds the range of a double.
TEST(ParseStrict, RejectsTextThatIsNotJson) {
    // Only that these fail matters; the wording is the parser's.
    const std::string cases[] = {"   ", "{\"a\":}", "[1,]", "\"\xC3(\"", "\"\\ud800\"", "[1] \x80",
                                 "{'a':1}", "1e400", "\"unterminated"};
    for (const auto& text : cases) EXPECT_FALSE(parse_strict(text).ok()) << text;
}

TEST(ParseStrict, ErrorTextsAreValidUtf8WithoutControlCharacters) {
    // The texts quote the input; they travel on in JSON replies and log lines.
    const std::string cases[] = {"\"\xC3(\"", "[1] \x80", "\x1b[31m", "{\"a\":\"x\ny\"} \xFF", "\"a\x01\""};
    for (const auto& text : cases) {
        auto parsed = parse_strict(text);
        ASSERT_FALSE(parsed.ok());
        const std::string& message = parsed.error().message;
        EXPECT_TRUE(text::is_valid_utf8(message)) << message;
        EXPECT_EQ(message.find_first_of("\x01\x1b\n\r"), std::string::npos) << message;
    }
    // The bad byte appears as the four characters \xC3, and column 3 is the bracket found where a
    // continuation byte was due.
    EXPECT_EQ(parse_strict("\"\xC3(\"").error().message,
              "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\\xC3(' at "
              "line 1 column 3");
}

TEST(ParseStrict, DepthLimitCountsNestedLevels) {
    EXPECT_TRUE(parse_strict(nested_arrays(127)).ok());
    auto deep = parse_strict(nested_arrays(128));
    ASSERT_FALSE(deep.ok());
    // The 128th bracket is the first one over the limit, hence column 128.
    EXPECT_EQ(deep.error().message, "nesting deeper than 127 levels at line 1 column 128");
    EXPECT_FALSE(parse_strict(nested_arrays(100000)).ok());  // no stack overflow

    StrictOptions shallow;
    // Only containers count: the 1 inside object and array adds no level, while the inner object
    // at column 7 would be the third.
    shallow.max_depth = 2;
    EXPECT_TRUE(parse_strict(R"({"a":[1]})", shallow).ok());
    EXPECT_EQ(parse_strict(R"({"a":[{}]})", shallow).error().message,
              "nesting deeper than 2 levels at line 1 column 7");
}

TEST(ParseStrict, OptionsAllowBomAndLastValueWins) {
    StrictOptions lenient;
    lenient.reject_bom = false;
    lenient.duplicate_keys = DuplicateKeys::LastWins;
    auto parsed = parse_strict("\xEF\xBB\xBF{\"a\":1,\"a\":{\"b\":2}}", lenient);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    // The later value replaces the earlier one whole, even though the type changes from number to
    // object.
    EXPECT_EQ(*parsed, (nlohmann::json{{"a", {{"b", 2}}}}));
}

TEST(ParseStrict, OrderedVariantKeepsKeyOrder) {
    auto parsed = parse_strict_ordered(R"({"token":"t","state":"s","a":[{"z":1,"y":2}]})");
    ASSERT_TRUE(parsed.ok());
    // The input has no spaces, so dump() must give back the same text; sorted keys would put "a"
    // first.
    EXPECT_EQ(parsed->dump(), R"({"token":"t","state":"s","a":[{"z":1,"y":2}]})");
    EXPECT_EQ(parse_strict_ordered(R"({"a":1,"a":2})").error().message, "duplicate key `a` at line 1 column 10");
}

}  // namespace
}  // namespace orvia::json
