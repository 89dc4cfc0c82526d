// Starts the GTK test application (orvia-gtk-e2e --bench) once per iteration. Its time is the
// process's start to the main window's first page-load finished; the counters are its resident
// memory with the main window open, alone and with WebKit's web and network processes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct Run {
    double first_load_ms = -1;
    long rss_kb = -1;
    long tree_rss_kb = -1;
};

bool run_once(Run& run) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(ORVIA_GTK_E2E " --bench 2>/dev/null", "r"), pclose);
    if (!pipe) return false;
    char line[256];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::sscanf(line, "first-load-ms=%lf", &run.first_load_ms);
        std::sscanf(line, "rss-kb=%ld tree-rss-kb=%ld", &run.rss_kb, &run.tree_rss_kb);
    }
    return run.first_load_ms >= 0 && run.rss_kb > 0;
}

void BM_StartToFirstPageLoad(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no DISPLAY: run inside scripts/virtual-display");
        return;
    }
    double rss = 0, tree = 0;
    long runs = 0;
    for (auto _ : state) {
        Run run;
        if (!run_once(run)) {
            state.SkipWithError("orvia-gtk-e2e --bench gave no figures");
            return;
        }
        state.SetIterationTime(run.first_load_ms / 1000.0);
        rss += static_cast<double>(run.rss_kb);
        tree += static_cast<double>(run.tree_rss_kb);
        ++runs;
    }
    if (runs == 0) return;
    state.counters["app_rss_MiB"] = rss / runs / 1024.0;
    state.counters["with_engine_rss_MiB"] = tree / runs / 1024.0;
}
BENCHMARK(BM_StartToFirstPageLoad)->UseManualTime()->Iterations(8)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
