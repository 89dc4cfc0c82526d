#pragma once
// Perfect-hash maps of the asset table (hash and displace, "CHD"): one SipHash-1-3-128 of the key,
// one displacement pair, one comparison. The builder is shared by the generator and the tests.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/siphash.hpp"
#include "platform/base/result.hpp"

namespace orvia::context {

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
    bool operator==(const Displacement&) const = default;
};

struct PhfHashes {
    std::uint32_t g = 0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
};

constexpr PhfHashes phf_hash(std::string_view key, std::uint64_t map_key) {
    const Hash128 h = siphash128<1, 3>(0, map_key, key);
    return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
            static_cast<std::uint32_t>(h.h2)};
}

// The entry index of a key, or none when the map has no pair. The arithmetic wraps at 2^32.
constexpr std::size_t phf_index(const PhfHashes& hashes, std::span<const Displacement> pairs,
                                std::size_t entry_count) {
    const Displacement& d = pairs[hashes.g % pairs.size()];
    const std::uint32_t mixed = d.d2 + hashes.f1 * d.d1 + hashes.f2;
    return mixed % entry_count;
}

// About five keys share one displacement pair.
constexpr std::size_t phf_pair_count(std::size_t keys) { return (keys + 4) / 5; }

struct PhfLayout {
    std::uint64_t key = 0;
    std::vector<Displacement> displacements;
    std::vector<std::size_t> order;  // order[index] = position in the input of the key at that index
};

// Deterministic: the map key starts at `first_key` and counts up until every bucket places.
// Fails on duplicate keys.
Result<PhfLayout> build_phf(std::span<const std::string> keys, std::uint64_t first_key = 0x6f72766961ULL);

}  // namespace orvia::context
