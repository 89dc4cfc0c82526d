// Time from gateway_start to "running" with the stand-in agent, against the stand-in's own
// start-up measured alone (spawn to its first healthy answer, polled every 2 ms), in one run.
// Goal: start-to-running within 1.2 x the stand-in's own start-up plus one probe interval.
//
//   build/default/bench/gateway/orvia_gateway_bench [rounds]

#include "plugins/gateway/health.hpp"
#include "plugins/gateway/manager.hpp"

#include "platform/process/child.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/headless/headless_backend.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orvia;
using Clock = std::chrono::steady_clock;

namespace {

// Binds a socket to loopback with port 0, so the kernel picks an unused port, and reads the number
// back with getsockname. The socket is closed before returning, which leaves the port for the
// agent to bind.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Starts the coroutine on the shared runtime and blocks the calling thread until its value
// arrives. The completion handler refers to the promise on this stack frame, which future.get()
// keeps alive until the value is set. Call it from the main thread, not from a task of that
// runtime.
template <class T>
T run(shell::asio::awaitable<T> task) {
    std::promise<T> done;
    auto future = done.get_future();
    shell::asio::co_spawn(shell::async_runtime().executor(), std::move(task),
                          [&done](std::exception_ptr, T value) { done.set_value(std::move(value)); });
    return future.get();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy, so sorting leaves the caller's samples in round order. An even count gives
// the upper middle value: 10 samples yield index 5, the sixth smallest. The list must not be
// empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    // Must come before the first run(), which takes its executor from this runtime.
    shell::set_async_runtime(shell::Runtime::build().value());
    const fs::path root = fs::temp_directory_path() / ("orvia-gateway-bench-" + std::to_string(::getpid()));
    const fs::path agent_dir = root / "res/resources/agent";
    fs::create_directories(agent_dir);
    fs::copy_file(STAND_IN_AGENT, agent_dir / "orvia-agent", fs::copy_options::overwrite_existing);
    ::setenv("HOME", root.c_str(), 1);

    std::vector<double> alone, gateway, launch_to_running;
    for (int round = 0; round < rounds; ++round) {
        // The stand-in alone.
        const std::uint16_t port = free_port();
        process::Launch launch;
        launch.program = (agent_dir / "orvia-agent").string();
        launch.cwd = agent_dir;
        launch.env = {{"ORVIA_WS_PORT", std::to_string(port)}};
        launch.stdout_mode = launch.stderr_mode = process::Stdio::Null;
        const auto t0 = Clock::now();
        auto child = process::Child::spawn(launch).value();
        while (!run(gateway::read_health(port))) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        alone.push_back(ms(Clock::now() - t0));
        child.signal(SIGTERM);
        static_cast<void>(child.wait());

        // Through the gateway, with the product's timings.
        shell::ShellContext context;
        context.identifier = "app.orvia";
        shell::Builder builder;
        builder.resource_dir(root / "res");
        auto app = builder.build(std::move(context), std::make_unique<shell::HeadlessBackend>()).value();
        gateway::GatewayOptions options;
        options.initial_port = free_port();
        auto manager = std::make_shared<gateway::GatewayManager>(app.handle(), options);
        // Building the app and the manager stays outside the measured time; only start() is timed.
        const auto t1 = Clock::now();
        auto started = run(manager->start());
        const auto t2 = Clock::now();
        if (!started) {
            std::fprintf(stderr, "start failed: %s\n", started.error().display().c_str());
            return 1;
        }
        gateway.push_back(ms(t2 - t1));
        // The start probes the port three times, 100 ms apart, before it launches anything.
        launch_to_running.push_back(ms(t2 - t1) - 2 * options.port_probe_pause.count());
        // run() needs a value to hand over, so this wraps stop() and returns true. The coroutine
        // reads manager from the closure, so the closure must be a named local that outlives the
        // blocking run() below.
        auto stopping = [manager]() -> shell::asio::awaitable<bool> {
            co_await manager->stop();
            co_return true;
        };
        run(stopping());
    }
    // Three probes have two pauses between them, so with 100 ms pauses l leaves out 200 ms: a
    // start of 350 ms counts as 150.
    const double a = median(alone), g = median(gateway), l = median(launch_to_running);
    std::printf("stand-in alone, spawn to healthy:      %8.1f ms (median of %d)\n", a, rounds);
    std::printf("gateway_start to running:              %8.1f ms (ratio %.2f)\n", g, g / a);
    std::printf("  without the three port probes:       %8.1f ms (ratio %.2f)\n", l, l / a);
    std::printf("goal: within 1.2 x %.1f + 100 = %.1f ms\n", a, 1.2 * a + 100);
    fs::remove_all(root);
    // _exit skips both the flushing of stdio and the static destructors, so the figures must be
    // flushed here or they could be lost when output goes to a pipe.
    std::fflush(stdout);
    _exit(0);
}
