// The real program against a bare WebKit window, each started as a whole process and ended at its
// first finished page load (the program under test through a preloaded hook), in alternating
// runs: with and without a session bus, in a warm home and in a fresh one. The bare window runs
// twice per round: with the engine's defaults, and with the engine settings the program makes
// before the toolkit starts (no DMA-BUF renderer), which is the like-for-like yardstick. Prints
// the medians of wall time, CPU time and peak memory, and their ratios against the goals, and how
// many threads the program runs at that load.
// Run inside a display: scripts/virtual-display build/default/bench/startup-compare/orvia_startup_compare [rounds]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Figures {
    double wall_s = 0, cpu_s = 0, peak_mib = 0;
    int threads = 0;  // the program's threads at its first load (the program under test only)
    bool ok = false;
};

class Home {
public:
    Home() {
        char pattern[] = "/tmp/orvia-startup-bench-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        path = pattern;
        std::filesystem::create_directories(path / "run");
        std::filesystem::permissions(path / "run", std::filesystem::perms::owner_all);
    }
    ~Home() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

struct Program {
    const char* label;
    const char* path;
    bool preload;                    // ended by the first-load hook instead of by itself
    std::vector<std::string> extra;  // environment on top of the run's
};

const Program PROGRAMS[] = {
    {"orvia", ORVIA_PROGRAM, true, {}},
    {"bare", BARE_WEBVIEW, false, {}},
    {"bare, same engine settings", BARE_WEBVIEW, false, {"WEBKIT_DISABLE_DMABUF_RENDERER=1"}},
};
constexpr int PROGRAM_COUNT = sizeof PROGRAMS / sizeof PROGRAMS[0];

std::vector<std::string> environment_for(const Home& home, bool session_bus, const Program& program) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string item = *entry;
        const std::string name = item.substr(0, item.find('='));
        if (name == "HOME" || name.rfind("XDG_", 0) == 0 || name == "LD_PRELOAD" || name == "ORVIA_SHELL_BACKEND" ||
            name == "WEBKIT_DISABLE_DMABUF_RENDERER")
            continue;
        if (!session_bus && name == "DBUS_SESSION_BUS_ADDRESS") continue;
        env.push_back(item);
    }
    env.push_back("HOME=" + home.path.string());
    env.push_back("XDG_RUNTIME_DIR=" + (home.path / "run").string());
    env.push_back("ORVIA_SHELL_BACKEND=gtk");
    if (program.preload) {
        env.push_back(std::string("LD_PRELOAD=") + FIRST_LOAD_EXIT);
        env.push_back("FIRST_LOAD_THREADS_FILE=" + (home.path / "threads").string());
    }
    env.insert(env.end(), program.extra.begin(), program.extra.end());
    return env;
}

// The run's process group, then whatever it left behind that came to us as its subreaper (the
// engine's processes may sit in groups of their own), until nothing of it is left.
void end_descendants(pid_t group) {
    ::kill(-group, SIGKILL);
    for (int round = 0; round < 200; ++round) {
        bool any = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::FILE* status = std::fopen((entry.path() / "stat").c_str(), "r");
            if (!status) continue;
            int pid = 0, parent = 0;
            char state = 0;
            char command[256] = {};
            const int read = std::fscanf(status, "%d (%255[^)]) %c %d", &pid, command, &state, &parent);
            std::fclose(status);
            if (read == 4 && parent == ::getpid()) {
                ::kill(pid, SIGKILL);
                any = true;
            }
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!any) return;
        ::usleep(10000);
    }
}

// One whole run: spawned in a process group of its own; the engine's processes it leaves are
// ended and reaped before the next run (this process is their subreaper).
Figures run_once(const Program& program, const Home& home, bool session_bus) {
    std::vector<std::string> env = environment_for(home, session_bus, program);
    std::vector<char*> envp;
    for (auto& item : env) envp.push_back(item.data());
    envp.push_back(nullptr);
    std::string arg0 = program.path;
    char* argv[] = {arg0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    Figures figures;
    std::error_code ignored;
    std::filesystem::remove(home.path / "threads", ignored);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.path, &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return figures;

    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return figures;
    figures.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    figures.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    figures.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (std::FILE* threads = std::fopen((home.path / "threads").c_str(), "r")) {
        if (std::fscanf(threads, "%d", &figures.threads) != 1) figures.threads = 0;
        std::fclose(threads);
    }

    end_descendants(pid);
    return figures;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no DISPLAY: run inside scripts/virtual-display\n");
        return 2;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const bool bus_present = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;

    std::printf("%-46s %10s %10s %6s %10s %10s %6s %10s %10s %6s\n", "case, yardstick", "wall orvia", "bare",
                "ratio", "cpu orvia", "bare", "ratio", "MiB orvia", "bare", "ratio");
    for (bool bus : {true, false}) {
        if (bus && !bus_present) continue;
        for (bool warm : {true, false}) {
            Home warm_homes[PROGRAM_COUNT];
            if (warm)  // the first start of a home fills it; a warm start finds it filled
                for (int which = 0; which < PROGRAM_COUNT; ++which) run_once(PROGRAMS[which], warm_homes[which], bus);
            std::vector<double> wall[PROGRAM_COUNT], cpu[PROGRAM_COUNT], peak[PROGRAM_COUNT], threads;
            int failed = 0;
            for (int round = 0; round < rounds; ++round)
                // Each round starts with another program, so that none always runs first.
                for (int step = 0; step < PROGRAM_COUNT; ++step) {
                    const int which = (round + step) % PROGRAM_COUNT;
                    Home fresh;
                    Figures f = run_once(PROGRAMS[which], warm ? warm_homes[which] : fresh, bus);
                    if (!f.ok) {
                        ++failed;
                        continue;
                    }
                    wall[which].push_back(f.wall_s);
                    cpu[which].push_back(f.cpu_s);
                    peak[which].push_back(f.peak_mib);
                    if (which == 0) threads.push_back(f.threads);
                }
            const std::string name = std::string(bus ? "bus" : "no bus") + (warm ? ", warm home" : ", fresh home");
            auto cell = [](const std::vector<double>& a, const std::vector<double>& b, const char* format) {
                const double x = median(a), y = median(b);
                std::printf(format, x, y);
                std::printf(" %5.2fx", y > 0 ? x / y : 0);
            };
            for (int yardstick = 1; yardstick < PROGRAM_COUNT; ++yardstick) {
                std::printf("%-46s", (name + ", " + PROGRAMS[yardstick].label).c_str());
                cell(wall[0], wall[yardstick], " %9.3fs %9.3fs");
                cell(cpu[0], cpu[yardstick], " %9.3fs %9.3fs");
                cell(peak[0], peak[yardstick], " %10.1f %10.1f");
                std::printf(failed && yardstick == 1 ? "  (%d runs failed)\n" : "\n", failed);
            }
            std::printf("%-46s %9.0f\n", (name + ", orvia's threads at its first load").c_str(), median(threads));
            std::fflush(stdout);
        }
    }
    std::printf("goals: wall <= 1.05x, CPU <= 1.15x, peak memory <= 1.05x\n");
    return 0;
}
