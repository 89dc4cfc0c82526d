/*
 * Builds a perfect hash by sorting keys into buckets and searching, bucket by bucket, for a
 * displacement pair that sends its keys to free entries. The table has exactly as many entries as
 * keys, so no slot is left over. If a bucket cannot be placed, the whole layout is dropped and the
 * next map key rehashes everything.
 */
#include "context/phf.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>

namespace orvia::context {

namespace {

// Tries one map key; an empty result means some bucket could not be placed.
std::optional<PhfLayout> try_key(std::span<const std::string> keys, std::uint64_t map_key) {
    const std::size_t n = keys.size();
    const std::size_t pair_count = phf_pair_count(n);
    std::vector<PhfHashes> hashes(n);
    std::vector<std::vector<std::size_t>> buckets(pair_count);
    for (std::size_t i = 0; i < n; ++i) {
        hashes[i] = phf_hash(keys[i], map_key);
        buckets[hashes[i].g % pair_count].push_back(i);
    }
    std::vector<std::size_t> bucket_order(pair_count);
    std::iota(bucket_order.begin(), bucket_order.end(), 0);
    // Large buckets go first, while most entries are free. The stable sort keeps ties in index
    // order, so the same input gives the same layout.
    std::stable_sort(bucket_order.begin(), bucket_order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    PhfLayout layout{map_key, std::vector<Displacement>(pair_count), std::vector<std::size_t>(n)};
    std::vector<bool> taken(n, false);
    std::vector<std::size_t> placed;
    for (std::size_t bucket : bucket_order) {
        // Empty buckets need no search and keep the pair {0, 0}.
        bool done = buckets[bucket].empty();
        for (std::uint32_t d1 = 0; d1 < n && !done; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !done; ++d2) {
                placed.clear();
                const Displacement pair{d1, d2};
                bool fits = true;
                for (std::size_t k : buckets[bucket]) {
                    // With a one-element span, `g % 1` is 0, so phf_index uses the candidate pair
                    // whatever the bucket.
                    const std::size_t index = phf_index(hashes[k], std::span(&pair, 1), n);
                    if (taken[index] || std::find(placed.begin(), placed.end(), index) != placed.end()) {
                        fits = false;
                        break;
                    }
                    placed.push_back(index);
                }
                if (!fits) continue;
                layout.displacements[bucket] = pair;
                // Commits only after every key fits. `placed[j]` belongs to `buckets[bucket][j]`,
                // since both were walked in the same order.
                for (std::size_t j = 0; j < placed.size(); ++j) {
                    taken[placed[j]] = true;
                    layout.order[placed[j]] = buckets[bucket][j];
                }
                done = true;
            }
        }
        if (!done) return std::nullopt;
    }
    return layout;
}

}  // namespace

Result<PhfLayout> build_phf(std::span<const std::string> keys, std::uint64_t first_key) {
    // Equal keys hash alike under any map key, so retrying could never separate them.
    if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size())
        return fail("perfect hash: duplicate key");
    if (keys.empty()) return PhfLayout{first_key, {}, {}};
    for (std::uint64_t attempt = 0; attempt < 1000; ++attempt) {
        if (auto layout = try_key(keys, first_key + attempt)) return std::move(*layout);
    }
    return fail("perfect hash: no map key placed every bucket");
}

}  // namespace orvia::context
