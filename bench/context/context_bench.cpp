// Asset lookups (hits and misses) and capability checks, with a count of heap allocations per
// operation: a lookup and the check of a granted call must allocate nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "context/app_context.hpp"

namespace {

// Times single operations on the embedded asset table and the capability set while a replaced
// global operator new counts allocations. Each benchmark prepares its table, keys or call origin
// first and then hands one operation to measure, which turns the growth of the counter into a
// figure per operation. Anything allocated inside the operation is charged to it, so preparation
// has to stay outside.
std::atomic<std::size_t> g_allocations{0};

}  // namespace

// The standard array form of new forwards here, so it is counted as well. Size 0 becomes 1 because
// malloc(0) may return null, which would be taken for lack of memory.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Blocks come from malloc above, so both forms of delete must hand them to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace orvia::context;

// Built once, at the first call; the benchmarks call it before measure, so the building is not
// counted.
const AppContext& context() {
    static const AppContext c = [] {
        auto built = build_app_context(AssetTable::embedded());
        if (!built) std::abort();
        return std::move(*built);
    }();
    return c;
}

template <class F>
void measure(benchmark::State& state, F&& op) {
    const std::size_t before = g_allocations.load();
    for (auto _ : state) op();
    // 3000 allocations over 1000 iterations are reported as 3.
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_AssetLookupHit(benchmark::State& state) {
    const AssetTable table = AssetTable::embedded();
    std::vector<std::string> keys;
    // Keys are copied into strings beforehand, so the loop only indexes them.
    for (const auto& a : table.entries()) keys.emplace_back(a.key);
    std::size_t i = 0;
    measure(state, [&] { benchmark::DoNotOptimize(table.get(keys[i++ % keys.size()])); });
}
BENCHMARK(BM_AssetLookupHit);

void BM_AssetLookupMiss(benchmark::State& state) {
    const AssetTable table = AssetTable::embedded();
    // Near misses: a name cut by one letter, one in the wrong case, and paths of plausible shape.
    const std::vector<std::string> keys{"/index.htm", "/INDEX.HTML", "/main", "/assets/missing-Dg9M3Pl3.js",
                                        "/image/skills/github.svg"};
    std::size_t i = 0;
    measure(state, [&] { benchmark::DoNotOptimize(table.get(keys[i++ % keys.size()])); });
}
BENCHMARK(BM_AssetLookupMiss);

void BM_AssetLoadIndexHtml(benchmark::State& state) {
    const AssetTable table = AssetTable::embedded();
    const Asset* page = table.get("/index.html");
    measure(state, [&] { benchmark::DoNotOptimize(AssetTable::load(*page)); });
}
BENCHMARK(BM_AssetLoadIndexHtml);

void BM_CapabilityCheckGranted(benchmark::State& state) {
    const CapabilitySet& set = context().capabilities;
    const CallOrigin origin{"main", "main", "app://localhost/main", true};
    measure(state, [&] { benchmark::DoNotOptimize(set.check("misc", "list_dir", origin)); });
}
BENCHMARK(BM_CapabilityCheckGranted);

void BM_CapabilityCheckRefusedRemote(benchmark::State& state) {
    const CapabilitySet& set = context().capabilities;
    // Same command as in the granted check, but called from a web page's address and another
    // window.
    const CallOrigin origin{"tessary-browser-1", "tessary-browser-content-1", "https://example.com/", false};
    measure(state, [&] { benchmark::DoNotOptimize(set.check("misc", "list_dir", origin)); });
}
BENCHMARK(BM_CapabilityCheckRefusedRemote);

void BM_CapabilityAuthorizeWithScopes(benchmark::State& state) {
    const CapabilitySet& set = context().capabilities;
    const CallOrigin origin{"main", "main", "app://localhost/main", true};
    measure(state, [&] { benchmark::DoNotOptimize(set.authorize("plugin:opener|open_url", origin)); });
}
BENCHMARK(BM_CapabilityAuthorizeWithScopes);

}  // namespace

BENCHMARK_MAIN();
