/*
 * Hashes bytes under a 128-bit key given as two halves. sip_absorb mixes the key into four words
 * and takes in the input eight bytes at a time; siphash64 and siphash128 then run the closing
 * rounds and fold the words into the output. Everything is constexpr, so hashes can be computed at
 * compile time as well as at run time.
 */
#pragma once
// SipHash with c compression and d finalisation rounds, 64- and 128-bit output. The asset table
// uses SipHash-1-3-128; the generator and the lookup share this one definition so they cannot
// disagree.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvia::context {

struct Hash128 {
    std::uint64_t h1 = 0;  // first 64-bit half of the output
    std::uint64_t h2 = 0;  // second half
    bool operator==(const Hash128&) const = default;
};

namespace detail {

// b must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    constexpr void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

template <int C, int D, bool Wide>
constexpr SipState sip_absorb(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    // Separates the two widths, so the 64-bit hash is not simply half of the wide one.
    if constexpr (Wide) s.v1 ^= 0xee;
    const std::size_t n = bytes.size();
    const std::size_t whole = n - n % 8;
    auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        // Little-endian on every machine: byte 0 lands in the lowest bits.
        for (int j = 0; j < 8; ++j) m |= byte(i + j) << (8 * j);
        s.v3 ^= m;
        for (int r = 0; r < C; ++r) s.round();
        s.v0 ^= m;
    }
    // Absorbed even when no bytes are left over. For 11 bytes the top byte is 11 and bytes 8 to 10
    // fill the lowest three.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t j = 0; j < n % 8; ++j) last |= byte(whole + j) << (8 * j);
    s.v3 ^= last;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= last;
    return s;
}

}  // namespace detail

template <int C, int D>
constexpr std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    auto s = detail::sip_absorb<C, D, false>(k0, k1, bytes);
    s.v2 ^= 0xff;
    for (int r = 0; r < D; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template <int C, int D>
constexpr Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    auto s = detail::sip_absorb<C, D, true>(k0, k1, bytes);
    s.v2 ^= 0xee;
    for (int r = 0; r < D; ++r) s.round();
    const std::uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    s.v1 ^= 0xdd;
    for (int r = 0; r < D; ++r) s.round();
    return {h1, s.v0 ^ s.v1 ^ s.v2 ^ s.v3};
}

}  // namespace orvia::context
