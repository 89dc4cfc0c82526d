// One `fetch` with "Range: bytes=0-" of a 1 GiB file through the asset scheme, read to its end
// by the application's own page in a real WebKitGTK view, against `cat` of the same file.
// Prints: bytes, seconds and MiB/s of both, the application's resident memory when idle (page
// loaded) and its peak during the read, and the ratios against the goals (16 MiB, 1.5x).

#include "context/app_context.hpp"
#include "context/shell_context.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace orvia;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t FILE_SIZE = 1ull << 30;

long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

// Peak resident memory from now on: VmHWM is reset by writing 5 to clear_refs.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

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

int main() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return 2;
    const fs::path file = fs::path(home) / "asset-stream-bench.bin";
    {
        // Not sparse: real pages, as a large media file would be (read once first, then cached).
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, 'z');
        for (std::uint64_t i = 0; i < FILE_SIZE / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    cat_seconds(file.string());  // into the page cache, for both sides

    auto app_context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::AssetTable::embedded()).value());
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
        std::optional<nlohmann::json> report;
    };
    auto shared = std::make_shared<Shared>();
    shell::Builder builder;
    builder.invoke_handler([=](shell::AppHandle&, shell::CommandCall& call, shell::Responder& responder) {
        if (call.name == "asset_stream_config") {
            {
                std::lock_guard lock(shared->mutex);
                shared->idle_kb = status_kb("VmRSS");
            }
            reset_peak();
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
    std::thread([=] {
        std::unique_lock lock(shared->mutex);
        if (!shared->changed.wait_for(lock, std::chrono::minutes(5), [&] { return shared->report.has_value(); })) {
            std::printf("no report within 5 minutes\n");
            handle.exit(3);
            return;
        }
        const auto& r = *shared->report;
        const double asset_s = r.value("ms", 0.0) / 1000;
        const auto bytes = r.value("bytes", std::uint64_t{0});
        const long peak_kb = status_kb("VmHWM");
        const double cat_s = cat_seconds(file.string());
        const double mib = static_cast<double>(FILE_SIZE) / (1 << 20);
        std::printf("asset: %llu bytes in %.2f s (%.0f MiB/s)%s%s\n", static_cast<unsigned long long>(bytes), asset_s,
                    mib / asset_s, r.value("error", "").empty() ? "" : " error: ", r.value("error", "").c_str());
        std::printf("cat:   %llu bytes in %.2f s (%.0f MiB/s)\n", static_cast<unsigned long long>(FILE_SIZE), cat_s,
                    mib / cat_s);
        std::printf("time ratio asset/cat: %.2f (goal: at most 1.5)\n", asset_s / cat_s);
        std::printf("application memory: idle %ld KiB, peak %ld KiB, peak above idle %.1f MiB (goal: under 16)\n",
                    shared->idle_kb, peak_kb, static_cast<double>(peak_kb - shared->idle_kb) / 1024);
        std::fflush(stdout);
        std::error_code ignored;
        fs::remove(file, ignored);
        handle.exit(bytes == FILE_SIZE ? 0 : 1);
    }).detach();
    app->run(nullptr);
}
