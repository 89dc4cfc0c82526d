/*
 * Checks the Base64 functions against each other and against fixed texts. Known pairs and byte
 * runs of several lengths go through encoding and back, pseudo-random texts check that whatever
 * the decoder accepts is exactly what the encoder would write, and a table of bad inputs fixes the
 * error messages word for word, offsets included.
 */
#include "platform/text/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvia::text {
namespace {

std::string as_string(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64, Rfc4648VectorsRoundTrip) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\x00", 3), "+/8A"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(base64_encode(plain), encoded);
        auto decoded = base64_decode(encoded);
        // ASSERT leaves the test here on failure, so *decoded is read only after ok() has held.
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(as_string(*decoded), plain);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // 37 leaves 1 when divided by 3, so successive lengths leave 0, 1, 2 and then 0 again, which
    // takes the encoder through its full-group, "==" and "=" endings.
    for (std::size_t len = 0; len <= all.size(); len += 37) {
        std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<long>(len));
        auto back = base64_decode(base64_encode(part));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, part);
    }
}

TEST(Base64, WhateverDecodesIsTheCanonicalEncoding) {
    // Strictness means one text per byte string: any accepted input re-encodes to itself.
    // Short random texts over a small alphabet (with padding) reach every branch often.
    const std::string symbols = "AQgw/+Zz=9=";
    // The fixed seed gives the same texts on every run, and the unsigned arithmetic wraps without
    // undefined behaviour.
    std::uint32_t state = 12345;
    auto next = [&state] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const std::size_t length = next() % 10;
        // A, Q, g and w have the values 0, 16, 32 and 48, whose low four bits are zero, so they
        // can stand before "==". The "=" is in the list twice and comes up about twice as often as
        // another symbol.
        for (std::size_t i = 0; i < length; ++i) text += symbols[next() % symbols.size()];
        auto decoded = base64_decode(text);
        if (!decoded.ok()) continue;
        ++accepted;
        EXPECT_EQ(base64_encode(*decoded), text);
    }
    // Rejected texts are skipped above, so without this count a decoder that refused everything
    // would pass.
    EXPECT_GT(accepted, 100);
}

TEST(Base64, RejectsNonCanonicalInputWithDecoderMessages) {
    // The rows also fix which error wins. "Zg===" has five characters, so its first four form a
    // body group and the "=" at offset 2 is refused there; in "Zg=A" the "A" shows the padding
    // came too early, and the padding's offset is reported, not that of the "A".
    const std::pair<std::string, std::string> cases[] = {
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zm9vYg", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm9vZ", "Invalid input length: 5"},
        {"Z", "Invalid input length: 1"},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"Zm 9v", "Invalid symbol 32, offset 2."},
        {"Zm9v Zm9v", "Invalid symbol 32, offset 4."},
        {"Zm-v", "Invalid symbol 45, offset 2."},
        {"Zm_v", "Invalid symbol 95, offset 2."},
        {"Zm9v\xC3\xA9==", "Invalid symbol 195, offset 4."},
        {"====", "Invalid symbol 61, offset 0."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"Zg=A", "Invalid symbol 61, offset 2."},
        {"Zm9v=", "Invalid symbol 61, offset 4."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        {"Zg===", "Invalid symbol 61, offset 2."},
    };
    for (const auto& [input, message] : cases) {
        SCOPED_TRACE(input);
        auto decoded = base64_decode(input);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error().message, message);
    }
}

}  // namespace
}  // namespace orvia::text
