// The perfect-hash builder against the lookup formula, over random key sets of many sizes.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "context/phf.hpp"

namespace orvia::context {
namespace {

// Returns n distinct keys in sorted order, each "/" followed by 1 to 40 printable ASCII
// characters. The set drops repeats, so the loop runs until enough different keys exist.
std::vector<std::string> random_keys(std::size_t n, std::mt19937_64& rng) {
    std::set<std::string> keys;
    std::uniform_int_distribution<int> length(1, 40), byte(0x20, 0x7e);
    while (keys.size() < n) {
        std::string k = "/";
        for (int i = length(rng); i > 0; --i) k += static_cast<char>(byte(rng));
        keys.insert(k);
    }
    return {keys.begin(), keys.end()};
}

TEST(PerfectHash, EveryKeyLandsOnItsOwnIndexAndOthersMiss) {
    // A fixed seed gives the same key sets on every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    for (std::size_t n : {1u, 2u, 5u, 6u, 17u, 100u, 473u, 1000u, 3000u}) {
        const auto keys = random_keys(n, rng);
        const auto layout = build_phf(keys);
        ASSERT_TRUE(layout.ok()) << layout.error().message;
        // One displacement serves up to five keys, rounded up: 5 keys need 1, 6 need 2 and 473
        // need 95.
        EXPECT_EQ(layout->displacements.size(), (n + 4) / 5) << n;
        std::vector<bool> seen(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t index = phf_index(phf_hash(keys[i], layout->key), layout->displacements, n);
            // order maps a slot back to the position of its key in the input, so the slot computed
            // for key i must hold i.
            EXPECT_EQ(layout->order[index], i) << "key " << keys[i];
            EXPECT_FALSE(seen[index]);
            seen[index] = true;
        }
    }
}

TEST(PerfectHash, IsDeterministicAndRejectsDuplicates) {
    std::mt19937_64 rng(11);
    const auto keys = random_keys(300, rng);
    const auto a = build_phf(keys), b = build_phf(keys);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->key, b->key);
    EXPECT_EQ(a->displacements, b->displacements);
    EXPECT_EQ(a->order, b->order);

    // Two equal keys always hash alike, so no layout could give them separate slots and the
    // builder must report an error.
    const std::vector<std::string> twice{"/a", "/b", "/a"};
    EXPECT_FALSE(build_phf(twice).ok());
    // No keys is valid input and yields an empty layout, not an error.
    const auto empty = build_phf(std::vector<std::string>{});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->displacements.empty());
}

}  // namespace
}  // namespace orvia::context
