// Records per second through the file layer (the console layer is off), and the cost of a
// record the filter drops.
#include "libs/log-setup/log.hpp"
#include "libs/log-setup/log_setup.hpp"
#include "platform/base/fatal.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Installs the logger into a fresh temporary directory before a run and removes both afterwards.
// The library calls SetUp and TearDown on each thread of a run, so thread 0 alone does the work;
// the others wait at the start of the timed loop until it is ready.
class FileLayer : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State& state) override {
        if (state.thread_index() != 0) return;
        // mkdtemp replaces the X's in place, so this has to be a writable array.
        char pattern[] = "/tmp/orvia-log-bench-XXXXXX";
        if (!mkdtemp(pattern)) orvia::fatal("mkdtemp failed");
        m_dir = pattern;
        orvia::log::InstallOptions options;
        options.log_dir = m_dir;
        options.console_fd = -1;
        if (auto installed = orvia::log::install(options); !installed)
            orvia::fatal(installed.error().message);
    }
    void TearDown(const benchmark::State& state) override {
        if (state.thread_index() != 0) return;
        // Logging is reset before its directory is deleted, and the next run installs it anew.
        orvia::log::testing::reset();
        fs::remove_all(m_dir);
    }

private:
    fs::path m_dir;
};

BENCHMARK_DEFINE_F(FileLayer, InfoWithFields)(benchmark::State& state) {
    std::string peer = "127.0.0.1:51834";
    // Local to each thread, so the four-thread run shares no counter that would add contention of
    // its own.
    std::int64_t i = 0;
    for (auto _ : state) {
        ORVIA_INFO("gateway::manager", "Health check {} passed", i++)
            .field("peer", peer)
            .field("attempt", 3);
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time makes the four-thread rate the combined throughput of all threads.
BENCHMARK_REGISTER_F(FileLayer, InfoWithFields)->Threads(1)->Threads(4)->UseRealTime();

BENCHMARK_DEFINE_F(FileLayer, InfoInsideSpans)(benchmark::State& state) {
    // Both spans open before the loop and close after it, so their own cost stays out of the
    // timing while each record is logged inside the two.
    orvia::log::Span outer(orvia::log::Level::info, "orvia_lib::ext", "setup_local_ai");
    orvia::log::Span inner(orvia::log::Level::info, "orvia_lib", "download", {{"model", "small"}});
    for (auto _ : state) ORVIA_INFO("orvia_lib", "chunk written");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_REGISTER_F(FileLayer, InfoInsideSpans);

BENCHMARK_DEFINE_F(FileLayer, DebugFilteredOut)(benchmark::State& state) {
    std::string peer = "127.0.0.1:51834";
    for (auto _ : state)
        ORVIA_DEBUG("gateway::manager", "not written {}", peer).field("peer", peer);
    // Counts attempted records, as none of them is written.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_REGISTER_F(FileLayer, DebugFilteredOut);

}  // namespace

BENCHMARK_MAIN();
