/*
 * Holds apart two notions of white space: trim_ascii, which looks at single bytes, and
 * is_unicode_space, which looks at code points. U+00A0 therefore stays in the first test's text
 * but counts as a space in the second.
 */
#include "platform/text/trim.hpp"
#include "platform/text/unicode_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvia::text {
namespace {

TEST(TrimAscii, TakesTheSixAsciiWhiteSpaceCharactersOffBothEndsOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"name", "name"},
        {" \t\n\v\f\rname \t\n\v\f\r", "name"},
        {"  a b  ", "a b"},
        {" \t ", ""},
        {"\xC2\xA0name\xE3\x80\x80", "\xC2\xA0name\xE3\x80\x80"},  // U+00A0, U+3000 are not ASCII
        {"\x1Fname\x0E", "\x1Fname\x0E"},                          // the neighbours of the range
        {std::string("\0x\0", 3), std::string("\0x\0", 3)},
        {"\x85name", "\x85name"},  // a lone byte 0x85 is not NEL here
    };
    for (const auto& c : cases) {
        // PrintToString escapes control characters and raw bytes, so the trace shows which input
        // failed.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(trim_ascii(c.text), c.trimmed);
    }
}

TEST(UnicodeSpace, HoldsExactlyTheWhiteSpaceProperty) {
    const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                               0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Many of these sit right beside an accepted value, such as 0x1FFF and 0x200B around the range
    // 0x2000 to 0x200A, so widening a range by one fails here.
    const char32_t others[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E,
                               0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF};
    for (char32_t c : spaces) EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : others) EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace orvia::text
