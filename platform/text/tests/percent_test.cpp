/*
 * Checks hex_digit_value and the two percent decoders against expected values. A malformed escape
 * stays in the text as written, and decoding makes a single pass. In these cases the decoders
 * differ only on a plus sign, which the form variant turns into a space.
 */
#include "platform/text/percent.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace orvia::text {
namespace {

TEST(HexDigit, ValuesOfBothCasesAndNoneOtherwise) {
    const std::string digits = "0123456789abcdef";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        EXPECT_EQ(hex_digit_value(digits[i]), static_cast<int>(i)) << digits[i];
        EXPECT_EQ(hex_digit_value(static_cast<char>(std::toupper(digits[i]))), static_cast<int>(i)) << digits[i];
    }
    // The neighbours of the accepted ranges catch a bound that is off by one: '/' and ':' surround
    // 0 to 9, '@' and 'G' surround A to F, '`' and 'g' surround a to f.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xC3'}) EXPECT_EQ(hex_digit_value(c), -1) << c;
}

TEST(PercentDecode, DecodesWellFormedEscapesAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string text;
        std::string decoded;  // percent_decode
        std::string form;     // percent_decode_form
    };
    const Case cases[] = {
        {"plain", "/a/b.txt", "/a/b.txt", "/a/b.txt"},
        {"space", "a%20b", "a b", "a b"},
        {"both cases", "%2f%2F%e2%82%AC", "//\xE2\x82\xAC", "//\xE2\x82\xAC"},
        {"escape at the very end", "100%41", "100A", "100A"},
        {"lone percent at end", "100%", "100%", "100%"},
        {"one digit at end", "/a%2", "/a%2", "/a%2"},
        {"not hex", "%G0%0G%%41", "%G0%0G%A", "%G0%0G%A"},
        {"bytes, not text", "%FF%00x", std::string("\xFF\0x", 3), std::string("\xFF\0x", 3)},
        {"decoded percent is not decoded again", "%2541", "%41", "%41"},
        {"plus", "a+b%2B", "a+b+", "a b+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(percent_decode(c.text), c.decoded);
        EXPECT_EQ(percent_decode_form(c.text), c.form);
    }
}

}  // namespace
}  // namespace orvia::text
