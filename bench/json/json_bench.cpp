// Cost of the strict parser against nlohmann's own parser, on a native-message-sized document
// (about 1 MiB) and on a typical small command argument object.
#include "platform/json/args.hpp"

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

namespace {

struct CopyArgs {
    std::string source;
    std::string destination;
    std::optional<bool> overwrite;
};
ORVIA_JSON_RECORD(CopyArgs, source, destination, overwrite)

std::string large_document() {
    nlohmann::json items = nlohmann::json::array();
    std::size_t size = 0;
    // Grows the array until the items' own text reaches 1,000,000 bytes; the extra 1 per item
    // stands for the separating comma. Item 0 dumps to 53 bytes and so adds 54. The wrapper object
    // makes the final text slightly longer.
    for (int i = 0; size < 1'000'000; ++i) {
        nlohmann::json item = {{"id", i}, {"name", "item " + std::to_string(i)}, {"tags", {"a", "b"}}, {"score", i * 0.5}};
        size += item.dump().size() + 1;
        items.push_back(std::move(item));
    }
    return nlohmann::json{{"requestId", "r"}, {"items", items}}.dump();
}

// The text is built on the first call and kept, so both large benchmarks parse the same bytes.
const std::string& document() {
    static const std::string text = large_document();
    return text;
}

constexpr const char* SMALL_ARGS = R"({"source":"/home/user/a.txt","destination":"/home/user/b.txt","overwrite":true})";

void BM_NlohmannParseLarge(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(document()));
    // Iterations times document size lets the library report bytes per second, comparable between
    // the two parsers.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_StrictParseLarge(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(orvia::json::parse_strict(document()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_ParseArgsSmall(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(orvia::json::parse_args<CopyArgs>(SMALL_ARGS, "copy_path"));
}

// The text is parsed once before the loop, so only the conversion to CopyArgs is timed, whereas
// BM_ParseArgsSmall starts from the text each time.
void BM_ReadArgsSmall(benchmark::State& state) {
    const auto args = nlohmann::json::parse(SMALL_ARGS);
    for (auto _ : state) benchmark::DoNotOptimize(orvia::json::read_args<CopyArgs>(args, "copy_path"));
}

}  // namespace

BENCHMARK(BM_NlohmannParseLarge);
BENCHMARK(BM_StrictParseLarge);
BENCHMARK(BM_ParseArgsSmall);
BENCHMARK(BM_ReadArgsSmall);
BENCHMARK_MAIN();
