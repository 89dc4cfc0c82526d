// One `fetch` with "Range: bytes=0-" of a 1 GiB file through the asset scheme, read to its end
// by the application's own page in a real WebKitGTK view, against `cat` of the same file.
// Prints: bytes, seconds and MiB/s of both, the CPU time of the application and of the engine's
// processes during the read, the application's resident memory when idle (page loaded) and its
// peak during the read, the web process's peak, and the ratios against the goals (16 MiB, 1.5x).
// It always ends: a read that does not finish within READ_BOUND is reported as such.
//   orvia_asset_stream_bench [--mib N]   (the file's size; 1024 unless told)

#include "context/app_context.hpp"
#include "context/shell_context.hpp"
#include "context/test_assets.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace orvia;
namespace fs = std::filesystem;

namespace {

constexpr auto READ_BOUND = std::chrono::minutes(3);

long status_kb(const std::string& pid, const char* field) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

// Peak resident memory from now on: VmHWM is reset by writing 5 to clear_refs.
void reset_peak(const std::string& pid) { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

// CPU seconds (user + system) of a process, from /proc/<pid>/stat.
double cpu_seconds(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The engine's processes started by this one, by their name ("WebKitWebProces", ...).
std::vector<std::pair<std::string, std::string>> engine_processes() {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        const auto open = all.find('('), close = all.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(all.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == self) out.emplace_back(pid, all.substr(open + 1, close - open - 1));
    }
    return out;
}

double cat_seconds(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execlp("cat", "cat", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 1024;
    if (argc == 3 && std::strcmp(argv[1], "--mib") == 0) mib = std::strtoull(argv[2], nullptr, 10);
    if (mib == 0 || mib > 16384) return 2;
    const std::uint64_t file_size = mib << 20;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return 2;
    const fs::path file = fs::path(home) / "asset-stream-bench.bin";
    {
        // Not sparse: real pages, as a large media file would be (read once first, then cached).
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, 'z');
        for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    cat_seconds(file.string());  // into the page cache, for both sides

    // The page is a self-test page, which the program's own asset table leaves out.
    auto app_context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::test_asset_table()).value());
    auto shell_context = context::make_shell_context(
        app_context, context::FolderResolver(shell::PathResolver(app_context->configuration.identity.identifier,
                                                                 fs::read_symlink("/proc/self/exe").parent_path())));
    if (!shell_context) return 2;
    auto runtime = shell::Runtime::build(shell::RuntimeOptions{2});
    if (!runtime) return 2;
    shell::set_async_runtime(std::move(runtime).value());
    shell::apply_webkit_environment_defaults();
    auto backend = shell::make_gtk_backend();
    if (!backend) return 2;

    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        long idle_kb = -1;
        double cpu_before = 0;
        std::vector<std::pair<std::string, double>> engine_cpu_before;
        std::optional<nlohmann::json> report;
    };
    auto shared = std::make_shared<Shared>();
    const std::string self = "self";
    shell::Builder builder;
    builder.invoke_handler([=](shell::AppHandle&, shell::CommandCall& call, shell::Responder& responder) {
        if (call.name == "asset_stream_config") {
            {
                std::lock_guard lock(shared->mutex);
                shared->idle_kb = status_kb(self, "VmRSS");
                shared->cpu_before = cpu_seconds(self);
                for (const auto& [pid, name] : engine_processes()) {
                    reset_peak(pid);
                    shared->engine_cpu_before.emplace_back(pid, cpu_seconds(pid));
                }
            }
            reset_peak(self);
            responder.resolve({{"path", file.string()}});
        } else if (call.name == "asset_stream_report") {
            std::lock_guard lock(shared->mutex);
            shared->report = call.args;
            shared->changed.notify_all();
            responder.resolve(nullptr);
        } else {
            return false;
        }
        return true;
    });
    builder.setup([](shell::AppHandle& app) -> Result<void> {
        shell::WindowConfig main;
        main.label = "main";
        main.url = "/selftest/asset-stream.html";
        main.inner_size = {320, 200};
        ORVIA_TRY(app.create_window(main));
        return {};
    });
    auto app = builder.build(std::move(shell_context).value(), std::move(backend).value());
    if (!app) return 2;
    auto handle = app->handle();
    // The report, or the reason there is none, always comes: a stuck engine cannot hold the bench.
    std::thread([=] {
        std::unique_lock lock(shared->mutex);
        const bool reported = shared->changed.wait_for(lock, READ_BOUND, [&] { return shared->report.has_value(); });
        const long peak_kb = status_kb(self, "VmHWM");
        const double cpu = cpu_seconds(self) - shared->cpu_before;
        std::string engine;
        for (const auto& [pid, before] : shared->engine_cpu_before) {
            char line[160];
            std::snprintf(line, sizeof line, "  engine process %s: cpu %.2f s, peak resident %ld KiB\n", pid.c_str(),
                          cpu_seconds(pid) - before, status_kb(pid, "VmHWM"));
            engine += line;
        }
        std::error_code ignored;
        if (!reported) {
            std::printf("FAIL no report within %lld s (page config %s); application cpu %.2f s\n%s",
                        static_cast<long long>(std::chrono::seconds(READ_BOUND).count()),
                        shared->idle_kb < 0 ? "never asked" : "asked", cpu, engine.c_str());
            std::fflush(stdout);
            fs::remove(file, ignored);
            ::_exit(3);
        }
        const auto& r = *shared->report;
        const double asset_s = r.value("ms", 0.0) / 1000;
        const auto bytes = r.value("bytes", std::uint64_t{0});
        const double cat_s = cat_seconds(file.string());
        const double size_mib = static_cast<double>(file_size) / (1 << 20);
        std::printf("asset: %llu bytes in %.2f s (%.0f MiB/s), first byte after %.0f ms, %llu chunks%s%s\n",
                    static_cast<unsigned long long>(bytes), asset_s, size_mib / asset_s, r.value("firstMs", 0.0),
                    static_cast<unsigned long long>(r.value("chunks", 0)),
                    r.value("error", "").empty() ? "" : " error: ", r.value("error", "").c_str());
        std::printf("cat:   %llu bytes in %.2f s (%.0f MiB/s)\n", static_cast<unsigned long long>(file_size), cat_s,
                    size_mib / cat_s);
        std::printf("time ratio asset/cat: %.2f (goal: at most 1.5)\n", asset_s / cat_s);
        std::printf("application: cpu %.2f s; memory idle %ld KiB, peak %ld KiB, peak above idle %.1f MiB (goal: under 16)\n%s",
                    cpu, shared->idle_kb, peak_kb, static_cast<double>(peak_kb - shared->idle_kb) / 1024,
                    engine.c_str());
        std::fflush(stdout);
        fs::remove(file, ignored);
        handle.exit(bytes == file_size ? 0 : 1);
    }).detach();
    std::thread([] {
        std::this_thread::sleep_for(READ_BOUND + std::chrono::seconds(30));
        std::fprintf(stderr, "FAIL the bench did not end\n");
        ::_exit(4);
    }).detach();
    app->run(nullptr);
}
