// One Inhibit call and its release, as set_prevent_system_sleep makes it, on a private system
// bus (dbus-daemon) with the stand-in logind: on the plugin's kept connection, and on a
// connection opened for the call and closed after it.
//
//   misc_sleep_bench [Google Benchmark options]
#include "plugins/misc/power_sleep.hpp"
#include "plugins/misc/tests/child_process.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

namespace {

using orvia::misc::LogindBus;
using orvia::misc::testing::ChildProcess;
namespace fs = std::filesystem;

// The private bus and the stand-in, for the whole run.
struct PrivateBus {
    fs::path folder;
    std::optional<ChildProcess> daemon;
    std::optional<ChildProcess> login1;

    PrivateBus() {
        char pattern[] = "/tmp/orvia-sleep-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        std::ofstream(folder / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:dir="
            << folder.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        daemon.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--print-address=1",
                                                "--config-file=" + (folder / "bus.conf").string()});
        auto address = daemon->next_line();
        if (!address || address->empty()) give_up("dbus-daemon did not start");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address->c_str(), 1);
        login1.emplace(std::vector<std::string>{LOGIN1_STAND_IN, (folder / "refuse").string(),
                                                (folder / "stall").string()});
        if (login1->next_line() != "ready") give_up("the stand-in logind did not start");
    }
    [[noreturn]] void give_up(const char* why) {
        std::fprintf(stderr, "%s\n", why);
        login1.reset();
        daemon.reset();
        std::exit(1);
    }
    ~PrivateBus() {
        login1.reset();
        daemon.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

PrivateBus& private_bus() {
    static PrivateBus bus;
    return bus;
}

void inhibit_once(benchmark::State& state, LogindBus& bus) {
    auto blocker = bus.inhibit_idle();
    if (!blocker) {
        state.SkipWithError(blocker.error().message.c_str());
        return;
    }
    blocker->release();
}

void BM_KeptConnection(benchmark::State& state) {
    private_bus();
    LogindBus bus;
    inhibit_once(state, bus);  // opens the connection the plugin then keeps
    for (auto _ : state) inhibit_once(state, bus);
}
BENCHMARK(BM_KeptConnection)->Unit(benchmark::kMicrosecond);

void BM_ConnectionPerCall(benchmark::State& state) {
    private_bus();
    for (auto _ : state) {
        LogindBus bus;
        inhibit_once(state, bus);
    }
}
BENCHMARK(BM_ConnectionPerCall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
