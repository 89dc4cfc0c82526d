// Start latency of a microphone recording, through the plugin's commands on the headless shell,
// against a private PulseAudio server whose test microphone plays a tone: how long
// `start_recording` takes to answer and the first level update to arrive, beside how long
// `pacat --record` takes to deliver its first buffer from the same source. Goal: the answer
// within 150 ms of the call on a warm application. The sound server's fixture is let settle
// first (a just-loaded null sink renders ahead for its first seconds, which is the fixture's
// time, not the program's), and everything ends through its destructors, so no server or
// player outlives the bench.
//
//   build/default/bench/voice/orvia_voice_start_bench [runs]

#include "platform/audio/tests/pulse_server.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/headless/test_driver.hpp"
#include "plugins/voice/lib.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace shell = orvia::shell;
namespace voice = orvia::voice;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
    double median = 0, max = 0;
};
Stats stats_of(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.back()};
}

// The time from starting `pacat --record` to its first bytes on standard output.
double pacat_first_buffer(const std::string& source) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    std::vector<std::string> args{"pacat", "--record", "-d", source, "--latency-msec=20", "--raw"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "pacat", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    double result = -1;
    if (spawned == 0) {
        pollfd readable{ends[0], POLLIN, 0};
        if (poll(&readable, 1, 10000) == 1) {
            char byte;
            if (read(ends[0], &byte, 1) == 1) result = ms(Clock::now() - start);
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    close(ends[0]);
    return result;
}

// Settled once a fresh recorder on `source` gets its first buffer promptly; the time that took.
double settle(const std::string& source) {
    const auto start = Clock::now();
    while (Clock::now() - start < 30s) {
        const double first = pacat_first_buffer(source);
        if (first >= 0 && first < 250) return ms(Clock::now() - start);
    }
    return -1;
}

int run(int runs) {
    auto started = orvia::audio::testing::PulseServer::start();
    if (!started) return std::fprintf(stderr, "server: %s\n", started.error().message.c_str()), 1;
    auto server = std::move(started.value());
    if (!server->add_microphone("benchmic", 48000, "format=s16le channels=1") ||
        !server->play_tone("benchmic-feed", 440, 0.5, 48000)) {
        return std::fprintf(stderr, "the test microphone did not start\n"), 1;
    }
    const double settled = settle("benchmic");
    if (settled < 0) return std::fprintf(stderr, "the test microphone never delivered promptly\n"), 1;

    std::atomic<std::size_t> levels{0};  // outlives the application that counts into it
    shell::ShellContext context;
    context.identifier = "app.orvia";
    context.product_name = "Talvoro";
    std::vector<std::string> granted;
    for (const auto& name : voice::command_set().names()) granted.push_back(shell::command_key(voice::PLUGIN_NAME, name));
    context.capability_check = shell::allow_local_commands(granted);
    shell::Builder builder;
    builder.plugin(voice::init());
    auto built = builder.build(std::move(context), std::make_unique<shell::HeadlessBackend>());
    if (!built) return std::fprintf(stderr, "app: %s\n", built.error().message.c_str()), 1;
    shell::App app = std::move(built).value();
    shell::TestDriver driver(app);
    driver.start();
    static_cast<void>(app.handle().listen("recording://amplitude-changed", [&](const shell::Event&) { ++levels; }));
    const shell::Caller caller{"main", "main", "orvia-ui://localhost/main", true};
    const std::string folder = server->folder() + "/recordings";
    const nlohmann::json args{{"outputDir", folder}, {"captureMic", true}, {"captureSystem", false}};

    auto call = [&](std::string_view command, nlohmann::json arguments) {
        auto pending = driver.start_invoke(caller, shell::command_key(voice::PLUGIN_NAME, command), std::move(arguments));
        driver.pump_until([&] { return pending->ready(); }, 30s);
        return pending->ready() && pending->get()->ok();
    };
    // One start: how long the answer and the first level take.
    auto measure = [&](double& answer, double& level) {
        const std::size_t before = levels.load();
        const auto start = Clock::now();
        auto pending = driver.start_invoke(caller, shell::command_key(voice::PLUGIN_NAME, "start_recording"), args);
        driver.pump_until([&] { return pending->ready(); }, 30s);
        answer = ms(Clock::now() - start);
        const bool ok = pending->ready() && pending->get()->ok();
        driver.pump_until([&] { return levels.load() > before; }, 30s);
        level = ms(Clock::now() - start);
        return ok && call("cancel_recording", nlohmann::json::object());
    };

    double first_answer = 0, first_level = 0;
    if (!measure(first_answer, first_level)) return std::fprintf(stderr, "the first recording failed\n"), 1;
    std::vector<double> answers, first_levels, pacat;
    for (int i = 0; i < runs; ++i) {
        double answer = 0, level = 0;
        if (!measure(answer, level)) return std::fprintf(stderr, "recording %d failed\n", i), 1;
        answers.push_back(answer);
        first_levels.push_back(level);
        const double buffer = pacat_first_buffer("benchmic");
        if (buffer < 0) return std::fprintf(stderr, "pacat delivered nothing\n"), 1;
        pacat.push_back(buffer);
    }
    const Stats a = stats_of(answers), l = stats_of(first_levels), p = stats_of(pacat);
    std::printf("microphone start, %d runs on a warm application (first start of the process: answer %.1f ms, "
                "first level %.1f ms; the sound server settled in %.0f ms before it)\n",
                runs, first_answer, first_level, settled);
    std::printf("  start_recording answers     median %7.1f ms   max %7.1f ms\n", a.median, a.max);
    std::printf("  first level update          median %7.1f ms   max %7.1f ms\n", l.median, l.max);
    std::printf("  pacat --record first buffer median %7.1f ms   max %7.1f ms\n", p.median, p.max);
    std::printf("  goal: start_recording answers within 150 ms: %s\n", a.median <= 150 ? "met" : "NOT met");
    return a.median <= 150 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    auto runtime = shell::Runtime::build(shell::RuntimeOptions{4, 64, std::chrono::milliseconds(200)});
    if (!runtime) return std::fprintf(stderr, "runtime: %s\n", runtime.error().message.c_str()), 1;
    shell::set_async_runtime(std::move(runtime).value());
    // The application, then the sound server with its players, go at the end of run().
    return run(runs);
}
