// Command round trip through the bridge (driver call, capability check, plugin answers, reply
// delivered on the main thread) and event emits to 1 and 100 native listeners.
#include "platform/shell/app.hpp"
#include "platform/shell/headless/test_driver.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

namespace {

using namespace orvia;
using namespace orvia::shell;

struct Bench {
    Bench() {
        static bool handed = [] {
            set_async_runtime(Runtime::build().value());
            return true;
        }();
        (void)handed;
        Builder builder;
        builder.plugin(PluginBuilder("bench")
                           .commands({
                               sync_command("echo", [](AppHandle&, const CommandCall& call) -> Result<JsonValue> {
                                   return JsonValue(call.args["value"]);
                               }),
                               async_command("echo_async", [](AppHandle, CommandCall call)
                                                               -> asio::awaitable<Result<JsonValue>> {
                                   co_return JsonValue(call.args["value"]);
                               }),
                           })
                           .build());
        ShellContext context;
        context.identifier = "app.orvia";
        context.product_name = "Talvoro";
        context.capability_check = allow_local_commands({"plugin:bench|echo", "plugin:bench|echo_async"});
        app.emplace(builder.build(std::move(context), std::make_unique<HeadlessBackend>()).value());
        driver.emplace(*app);
        driver->start();
        (void)app->handle().create_window(WindowConfig{.label = "main", .url = "/main"});
        caller = driver->caller_of("main");
    }
    std::optional<App> app;
    std::optional<TestDriver> driver;
    Caller caller;
};

void BM_CommandRoundTripSync(benchmark::State& state) {
    Bench bench;
    nlohmann::json args = {{"value", "ping"}};
    for (auto _ : state) {
        auto reply = bench.driver->invoke_as(bench.caller, "plugin:bench|echo", args);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_CommandRoundTripSync);

// The body runs as a task on a worker; the reply crosses back to the main thread. Besides the
// mean, the per-call median and 99th percentile: on a busy machine a few calls that lose their
// core pull the mean far from what a typical call costs.
void BM_CommandRoundTripAsync(benchmark::State& state) {
    Bench bench;
    nlohmann::json args = {{"value", "ping"}};
    std::vector<double> calls;
    calls.reserve(1 << 20);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto reply = bench.driver->invoke_as(bench.caller, "plugin:bench|echo_async", args);
        if (calls.size() < calls.capacity())
            calls.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(reply);
    }
    std::sort(calls.begin(), calls.end());
    if (!calls.empty()) {
        state.counters["median_us"] = calls[calls.size() / 2];
        state.counters["p99_us"] = calls[calls.size() * 99 / 100];
    }
}
BENCHMARK(BM_CommandRoundTripAsync)->UseRealTime();

void BM_EmitToNativeListeners(benchmark::State& state) {
    Bench bench;
    auto app = bench.app->handle();
    std::atomic<long> heard{0};
    for (int i = 0; i < state.range(0); ++i)
        (void)app.listen("gateway:status-changed", [&heard](const Event&) { heard.fetch_add(1, std::memory_order_relaxed); });
    JsonValue payload{{"status", "running"}, {"port", 51834}};
    long count = 0;
    for (auto _ : state) {
        (void)app.emit_untyped("gateway:status-changed", payload);
        if (++count % 1024 == 0) bench.driver->pump();  // keep the recorded deliveries bounded in time
    }
    state.counters["listeners"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_EmitToNativeListeners)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
