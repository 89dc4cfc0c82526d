// The fast token codec must agree with platform/text's strict coder on every input.
#include "libs/crypto/token_codec.hpp"

#include "platform/text/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace orvia::crypto {
namespace {

std::vector<std::uint8_t> random_bytes(std::mt19937& random, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // Each call to the generator yields 32 random bits, and the cast keeps the low eight.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

// Both coders must succeed with the same bytes or fail with the same message. ASSERT_EQ leaves
// this helper on a mismatch, so the branches below may rely on both results being of the same
// kind.
void expect_same_decoding(const std::string& token) {
    auto fast = decode_token(token);
    auto strict = text::base64_decode(token);
    ASSERT_EQ(fast.ok(), strict.ok()) << '"' << token << '"';
    if (fast.ok()) {
        EXPECT_EQ(*fast, *strict) << token;
    } else {
        EXPECT_EQ(fast.error().message, strict.error().message) << token;
    }
}

TEST(TokenCodec, EncodesLikeTheStrictCoder) {
    std::mt19937 random(7);
    // Sizes 0 to 99 cover every remainder modulo 3, hence tokens with no, one and two padding
    // signs.
    for (std::size_t size = 0; size < 100; ++size) {
        auto bytes = random_bytes(random, size);
        EXPECT_EQ(encode_token(bytes), text::base64_encode(bytes)) << size;
    }
}

TEST(TokenCodec, DecodesAndRefusesLikeTheStrictCoder) {
    std::mt19937 random(11);
    // The NUL is built with a count because a "\0" literal would become an empty string.
    const std::string substitutes[] = {
        "=",    "A",   "B", "/", "+", " ", "\n", "\r", "\t", "-", "_", "!", std::string(1, '\0'),
        "\x80", "\xff"};
    for (std::size_t size = 0; size < 34; ++size) {
        std::string token = text::base64_encode(random_bytes(random, size));
        expect_same_decoding(token);
        for (std::size_t at = 0; at < token.size(); ++at) {
            for (const std::string& s : substitutes) {
                // Replacing keeps the length a multiple of four, while inserting one character
                // breaks it, so the two reach different refusals.
                expect_same_decoding(token.substr(0, at) + s + token.substr(at + 1));  // replaced
                expect_same_decoding(token.substr(0, at) + s + token.substr(at));      // inserted
            }
            expect_same_decoding(token.substr(0, at));  // cut short
        }
        for (const char* tail : {"=", "==", "A", "AA", " ", "\n"})
            expect_same_decoding(token + tail);
        expect_same_decoding(" " + token);
    }
}

TEST(TokenCodec, Utf8CheckAgreesWhereverTheFirstWideByteIs) {
    // After the three valid characters come a byte UTF-8 never uses, a truncated sequence, an
    // encoded surrogate and an overlong form.
    const std::string wide[] = {"é", "✓", "😀", "\xff", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf"};
    for (std::size_t prefix : {0, 1, 7, 8, 9, 15, 16, 23}) {
        for (const std::string& w : wide) {
            for (const std::string& suffix :
                 {std::string(), std::string("abcdefghij"), std::string("\xff")}) {
                std::string text = std::string(prefix, 'a') + w + suffix;
                EXPECT_EQ(check_utf8(text), text::validate_utf8(text)) << prefix << " " << w.size();
            }
        }
    }
    // Sixty-four ASCII bytes are two whole 32-byte blocks, which leaves the strict check an empty
    // rest.
    EXPECT_EQ(check_utf8(std::string(64, 'a')), std::nullopt);
}

}  // namespace
}  // namespace orvia::crypto
