/*
 * Exercises the UTF-8 code from both directions: hand-picked byte strings go through the validator
 * and the lossy converters, and code points encoded by append_utf8 go back through the validator
 * and next_utf8. The tables fix how long a broken sequence is, since error messages and the number
 * of replacement characters both depend on that length.
 */
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvia::text {
namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::optional<Utf8Error> error;  // empty: valid
};

TEST(Utf8Validate, ReportsValidPrefixAndErrorLength) {
    using E = Utf8Error;
    // In E{2, 1} the first number is the length of the valid prefix and the second the length of
    // the bad sequence; nullopt there means the input ended too early. The bytes E0 80 give length
    // 1 even at the end of the input, because 80 can never follow E0 and more input would not
    // help.
    const Utf8Case cases[] = {
        {"empty", "", std::nullopt},
        {"ascii", "plain text", std::nullopt},
        {"two byte", "caf\xC3\xA9", std::nullopt},
        {"three byte", "\xE2\x82\xAC", std::nullopt},
        {"four byte", "\xF0\x9F\x98\x80", std::nullopt},
        {"largest scalar", "\xF4\x8F\xBF\xBF", std::nullopt},
        {"last before surrogates", "\xED\x9F\xBF", std::nullopt},
        {"first after surrogates", "\xEE\x80\x80", std::nullopt},
        {"nul byte", std::string("a\0b", 3), std::nullopt},
        {"lone continuation", "ab\x80", E{2, 1}},
        {"overlong two byte C0", "\xC0\xAF", E{0, 1}},
        {"overlong two byte C1", "x\xC1\xBF", E{1, 1}},
        {"overlong three byte", "\xE0\x80\xAF", E{0, 1}},
        {"overlong four byte", "\xF0\x8F\xBF\xBF", E{0, 1}},
        {"surrogate", "a\xED\xA0\x80", E{1, 1}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", E{0, 1}},
        {"lead F5", "\xF5\x80\x80\x80", E{0, 1}},
        {"lead FF", "\xFF", E{0, 1}},
        {"three byte cut by ascii", "\xE2\x82" "A", E{0, 2}},
        {"four byte cut after three", "\xF0\x9F\x98" "A", E{0, 3}},
        {"two byte at end", "ok\xC3", E{2, std::nullopt}},
        {"three byte at end", "\xE2\x82", E{0, std::nullopt}},
        {"four byte at end", "\xF0\x9F\x98", E{0, std::nullopt}},
        {"bad second byte at end", "\xE0\x80", E{0, 1}},
        {"error after valid multibyte", "\xC3\xA9\xC3(", E{2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_utf8(c.bytes), c.error);
        EXPECT_EQ(is_valid_utf8(c.bytes), !c.error.has_value());
    }
}

TEST(Utf8Validate, EveryCodePointExceptSurrogatesIsAccepted) {
    // append_utf8 encodes surrogates too, in the generalised form; the validator must refuse
    // exactly those, and accept every other scalar value.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // A fresh string for each code point, because append_utf8 adds to what is already there.
        std::string encoded;
        append_utf8(encoded, cp);
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        // ASSERT ends the test at the first wrong code point; with EXPECT a broken validator could
        // report over a million failures.
        ASSERT_EQ(is_valid_utf8(encoded), !surrogate) << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(Utf8Validate, MessagesNameLengthAndIndex) {
    // The literal is split before the A because a hex escape takes every hex digit that follows,
    // so \x82A would be read as one escape.
    EXPECT_EQ(validate_utf8("ab\xE2\x82" "A")->message(), "invalid utf-8 sequence of 2 bytes from index 2");
    EXPECT_EQ(validate_utf8("abc\xF0\x9F")->message(), "incomplete utf-8 byte sequence from index 3");
    EXPECT_EQ(validate_utf8("\xFF")->message(), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(Utf8Lossy, OneReplacementPerInvalidSequence) {
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(to_utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(to_utf8_lossy("a\xE2\x82" "b"), "a" + fffd + "b");
    EXPECT_EQ(to_utf8_lossy("\xF0\x80\x80"), fffd + fffd + fffd);  // F0 80 is never a prefix
    EXPECT_EQ(to_utf8_lossy("x\xF0\x9F\x98"), "x" + fffd);
    // ED does not accept A0 as its second byte, so the lead is an error of length 1; A0 and 80 are
    // then judged alone and fail too, which makes three replacements.
    EXPECT_EQ(to_utf8_lossy("\xED\xA0\x80"), fffd + fffd + fffd);
}

TEST(Utf8Lossy, PerByteReplacesEachByteOfABrokenSequence) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string bytes;
        std::string per_sequence;  // to_utf8_lossy
        std::string per_byte;      // to_utf8_lossy_per_byte
    };
    // The two results differ only where a broken sequence is longer than one byte: F0 9F 98 at the
    // end is one sequence but three bytes. In E2 C3 A9 the error covers E2 alone, so the valid
    // pair after it survives in both.
    const Case cases[] = {
        {"valid text stays", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"empty", "", "", ""},
        {"lone continuation", "a\x80", "a" + fffd, "a" + fffd},
        {"lead FF", "\xFF", fffd, fffd},
        {"overlong C0 AF", "/\xC0\xAF", "/" + fffd + fffd, "/" + fffd + fffd},
        {"three byte cut by ascii", "\xE2\x82" "A", fffd + "A", fffd + fffd + "A"},
        {"four byte cut at end", "x\xF0\x9F\x98", "x" + fffd, "x" + fffd + fffd + fffd},
        {"broken lead then valid pair", "\xE2\xC3\xA9", fffd + "\xC3\xA9", fffd + "\xC3\xA9"},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd, fffd + fffd + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_utf8_lossy(c.bytes), c.per_sequence);
        EXPECT_EQ(to_utf8_lossy_per_byte(c.bytes), c.per_byte);
    }
}

TEST(Utf8Append, RoundTripsThroughTheDecoder) {
    // Covers each encoded width: one byte for U+0000 and A, two for U+00E9, three for U+20AC and
    // U+FFFD, four for the last two.
    for (char32_t cp : {U'\0', U'A', U'\u00E9', U'\u20AC', U'\uFFFD', U'\U0001F600', U'\U0010FFFF'}) {
        std::string encoded;
        append_utf8(encoded, cp);
        const Utf8Step step = next_utf8(encoded, 0);
        EXPECT_TRUE(step.valid);
        EXPECT_EQ(step.code_point, cp);
        EXPECT_EQ(step.length, encoded.size());
    }
}

}  // namespace
}  // namespace orvia::text
