// SipHash against the published vectors: the reference implementation's SipHash-2-4 tags (key
// 00..0f, message 00..len-1), and SipHash-1-3 tags computed with the reference code (key zero).
#include <gtest/gtest.h>

#include <string>

#include "context/phf.hpp"
#include "context/siphash.hpp"

namespace orvia::context {
namespace {

// The key bytes 00..07 read as one little-endian number, so byte 00 ends up lowest. KEY1 holds
// bytes 08..0f in the same way.
constexpr std::uint64_t KEY0 = 0x0706050403020100ULL;
constexpr std::uint64_t KEY1 = 0x0f0e0d0c0b0a0908ULL;

// Builds the bytes 00, 01, 02 and so on, one per position, so length 3 gives 00 01 02 and length 0
// an empty string. From length 1 on the text starts with a zero byte, so its size has to travel
// with it.
std::string message(std::size_t length) {
    std::string m;
    for (std::size_t i = 0; i < length; ++i) m += static_cast<char>(i);
    return m;
}

TEST(SipHash, TwoFourSixtyFourMatchesTheReferenceVectors) {
    // The index of an entry is the length of its message, so the order of the entries is part of
    // the data.
    const std::uint64_t vectors[] = {
        0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
        0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
        0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
        0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
        0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
        0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
        0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
        0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
        0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
        0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
        0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
        0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
        0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
        0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
        0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
        0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
    };
    // Lengths 0 to 63 pair zero to seven whole 8-byte blocks with every possible tail of zero to
    // seven bytes. The extra parentheses around the call keep the comma between the template
    // arguments from splitting the macro's arguments.
    for (std::size_t len = 0; len < 64; ++len)
        EXPECT_EQ((siphash64<2, 4>(KEY0, KEY1, message(len))), vectors[len]) << "length " << len;
}

TEST(SipHash, TwoFourOneTwentyEightMatchesTheReferenceVectors) {
    // Rows of vectors_sip128: the 16 output bytes, h1 then h2, each little-endian.
    const std::uint8_t rows[][16] = {
        {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93},
        {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc, 0x45},
        {0x81, 0x77, 0x22, 0x8d, 0xa4, 0xa4, 0x5d, 0xc7, 0xfc, 0xa3, 0x8b, 0xde, 0xf6, 0x0a, 0xff, 0xe4},
        {0x9c, 0x70, 0xb6, 0x0c, 0x52, 0x67, 0xa9, 0x4e, 0x5f, 0x33, 0xb6, 0xb0, 0x29, 0x85, 0xed, 0x51},
        {0xf8, 0x81, 0x64, 0xc1, 0x2d, 0x9c, 0x8f, 0xaf, 0x7d, 0x0f, 0x6e, 0x7c, 0x7b, 0xcd, 0x55, 0x79},
        {0x13, 0x68, 0x87, 0x59, 0x80, 0x77, 0x6f, 0x88, 0x54, 0x52, 0x7a, 0x07, 0x69, 0x0e, 0x96, 0x27},
        {0x14, 0xee, 0xca, 0x33, 0x8b, 0x20, 0x86, 0x13, 0x48, 0x5e, 0xa0, 0x30, 0x8f, 0xd7, 0xa1, 0x5e},
        {0xa1, 0xf1, 0xeb, 0xbe, 0xd8, 0xdb, 0xc1, 0x53, 0xc0, 0xb8, 0x4a, 0xa6, 0x1f, 0xf0, 0x82, 0x39},
    };
    // Goes from the last byte to the first, so b[0] ends up in the lowest eight bits. The first
    // half of row 0, a3 81 7f 04 ba 25 a8 e6, becomes 0xe6a825ba047f81a3.
    auto le64 = [](const std::uint8_t* b) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
        return v;
    };
    // The row number is the message length again. These eight rows stay below one full block,
    // which leaves the tail handling alone under test.
    for (std::size_t len = 0; len < std::size(rows); ++len) {
        const Hash128 h = siphash128<2, 4>(KEY0, KEY1, message(len));
        EXPECT_EQ(h.h1, le64(rows[len])) << "length " << len;
        EXPECT_EQ(h.h2, le64(rows[len] + 8)) << "length " << len;
    }
    // Two more, across the 8-byte block boundary.
    EXPECT_EQ((siphash128<2, 4>(KEY0, KEY1, message(15))), (Hash128{0x11a8b03399e99354ULL, 0xd9c3cf970fec087eULL}));
}

TEST(SipHash, OneThreeMatchesTheReferenceImplementation) {
    // Key zero, message 00..len-1.
    const std::pair<std::size_t, std::uint64_t> vectors[] = {
        {0, 0xd1fba762150c532cULL},  {1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},
        {3, 0x4d4c9a4a8ef6e0adULL},  {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},
        {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL}, {21, 0xb17bef2cb5213239ULL},
    };
    for (auto [len, expected] : vectors) EXPECT_EQ((siphash64<1, 3>(0, 0, message(len))), expected) << "length " << len;
}

TEST(SipHash, IsUsableAtCompileTime) {
    // A mismatch here stops the build instead of failing a run. The value is the length 0 entry of
    // the 2-4 table above.
    static_assert(siphash64<2, 4>(KEY0, KEY1, "") == 0x726fdb47dd0e0e31ULL);
    // The perfect-hash halves come from SipHash-1-3-128 with keys (0, map key).
    constexpr Hash128 h = siphash128<1, 3>(0, 42, "/index.html");
    // The text comes first and the map key second, while siphash128 takes the two key halves
    // before the text.
    constexpr PhfHashes p = phf_hash("/index.html", 42);
    // g is the upper half of h1, f1 its lower half and f2 the lower half of h2; the upper half of
    // h2 is not compared. With h1 = 0x11a8b03399e99354, g would be 0x11a8b033 and f1 0x99e99354.
    static_assert(p.g == static_cast<std::uint32_t>(h.h1 >> 32) && p.f1 == static_cast<std::uint32_t>(h.h1) &&
                  p.f2 == static_cast<std::uint32_t>(h.h2));
}

}  // namespace
}  // namespace orvia::context
