// Start-up of the real program on the headless backend, in a fresh temporary home each time:
// wall time from the start of the process to its ready event (the start-up hook's bootstrap
// record is written just before the ready event), and its resident memory half a second later.

#include "tests/app/process.hpp"

#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using orvia::app_test::Child;
using orvia::app_test::Home;

// Argument 0: headless; 1: GTK (run under a display, e.g. xvfb-run -a dbus-run-session).
void BM_StartupToReady(benchmark::State& state) {
    const std::string backend = state.range(0) == 0 ? "headless" : "gtk";
    if (backend == "gtk" && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        state.SkipWithError("no display for the gtk backend");
        return;
    }
    double rss_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Home home;
        state.ResumeTiming();
        auto started = std::chrono::steady_clock::now();
        Child child(home, {ORVIA_PROGRAM}, backend);
        bool ready = orvia::app_test::wait_until(
            [&] { return home.log_text().find("Application bootstrap context") != std::string::npos; }, 30s);
        auto elapsed = std::chrono::steady_clock::now() - started;
        state.PauseTiming();
        if (!ready) {
            state.SkipWithError("the program did not become ready");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        std::this_thread::sleep_for(500ms);
        rss_kib = static_cast<double>(child.resident_kib());
        kill(child.pid(), SIGTERM);
        child.wait(10s);
        state.ResumeTiming();
    }
    state.counters["rss_kib_after_start"] = rss_kib;
}
BENCHMARK(BM_StartupToReady)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
