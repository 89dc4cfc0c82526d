// Parallel archive creation (write_archive, as zip_directory runs it) against Info-ZIP's zip -r
// on the same tree: 2,000 files, about 400 MiB, half text and half random. Prints the best of a
// few rounds for 8 threads and for 1, their ratios to zip -r, the archive sizes, peak memory and
// CPU time, and the load average around the run, since other work on the machine takes its share
// of the cores.
// Goal: at most 0.35x zip -r's time at 8 threads, an archive at most 1.01x its size.
//
//   zip_create_bench [rounds, default 3] [work folder, default $TMPDIR]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "platform/zip/create.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FILES = 2000;
constexpr std::size_t MEAN_SIZE = 210 * 1024;  // 2,000 of them: about 400 MiB

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), std::streamsize(data.size()));
}

std::string text_like(std::size_t size, std::mt19937& rng) {
    static const char* words[] = {"archive ", "entry ", "folder ", "the ", "data ", "zip ",
                                  "assistant ", "compress\n", "of ", "0x2a ", "return ", "{\n", "}\n"};
    std::string out;
    out.reserve(size + 16);
    while (out.size() < size) {
        out += words[rng() % 13];
        if (rng() % 16 == 0) out += std::to_string(rng());
    }
    out.resize(size);
    return out;
}

std::string random_bytes(std::size_t size, std::mt19937& rng) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 4) {
        std::uint32_t word = rng();
        for (std::size_t k = 0; k < 4 && i + k < size; ++k) out[i + k] = char(word >> (8 * k));
    }
    return out;
}

std::uint64_t make_tree(const fs::path& root) {
    std::mt19937 rng(34);
    std::uint64_t written = 0;
    for (int i = 0; i < FILES; ++i) {
        fs::path folder = root / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(folder);
        // Sizes spread from a tenth of the mean to nearly twice it.
        std::size_t size = MEAN_SIZE / 10 + rng() % (MEAN_SIZE * 18 / 10);
        std::string data = i % 2 ? text_like(size, rng) : random_bytes(size, rng);
        write_file(folder / ("f" + std::to_string(i) + (i % 2 ? ".txt" : ".bin")), data);
        written += data.size();
    }
    return written;
}

double seconds(const std::function<void()>& job) {
    auto start = Clock::now();
    job();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double load_average() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

void ours(const fs::path& tree, const std::string& output, std::size_t threads) {
    std::vector<orvia::zip::SourceFile> files;
    auto collected = orvia::zip::collect_tree(tree.string(), tree.string(), files);
    auto written = collected ? orvia::zip::write_archive(output, files, {.threads = threads})
                             : orvia::Result<std::size_t>(orvia::fail(collected.error()));
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().message.c_str());
        std::exit(1);
    }
}

double cpu_seconds(const struct rusage& usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of all finished children so far.
double children_cpu() {
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return cpu_seconds(usage);
}

struct ChildRun {
    double peak_mib = 0;
    double cpu_s = 0;
};

// Runs one creation in a child process: its peak resident memory and CPU time.
ChildRun measured(const fs::path& tree, const std::string& output, std::size_t threads) {
    pid_t child = fork();
    if (child == 0) {
        ours(tree, output, threads);
        _exit(0);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::exit(1);
    return {double(usage.ru_maxrss) / 1024, cpu_seconds(usage)};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    fs::path work = base / ("orvia-zip-create-bench-" + std::to_string(getpid()));
    fs::path tree = work / "tree";
    std::uint64_t bytes = make_tree(tree);
    std::printf("tree: %d files, %.1f MiB (half text, half random) in %s\n", FILES, double(bytes) / (1 << 20),
                tree.c_str());
    // Read once, so that every run finds the tree in the page cache.
    if (std::system(("cat -- $(find '" + tree.string() + "' -type f) > /dev/null").c_str()) != 0) return 1;

    std::string infozip = (work / "infozip.zip").string(), eight = (work / "ours-8.zip").string(),
                one = (work / "ours-1.zip").string();
    double load_before = load_average();
    double t_infozip = 1e9, t_eight = 1e9, t_one = 1e9;
    std::string paired;  // each round's 8-thread ratio, both runs taken close together
    for (int round = 0; round < rounds; ++round) {
        double z = seconds([&] {
            fs::remove(infozip);
            std::string command = "cd '" + tree.string() + "' && zip -q -r -X -6 '" + infozip + "' .";
            if (std::system(command.c_str()) != 0) std::exit(1);
        });
        double e = seconds([&] { ours(tree, eight, 8); });
        t_infozip = std::min(t_infozip, z);
        t_eight = std::min(t_eight, e);
        t_one = std::min(t_one, seconds([&] { ours(tree, one, 1); }));
        char text[32];
        std::snprintf(text, sizeof text, " %.2f", e / z);
        paired += text;
    }
    double load_after = load_average();
    double before = children_cpu();
    {
        std::string command = "cd '" + tree.string() + "' && zip -q -r -X -6 '" + infozip + "-cpu.zip' .";
        if (std::system(command.c_str()) != 0) std::exit(1);
    }
    double cpu_infozip = children_cpu() - before;
    ChildRun run_eight = measured(tree, eight, 8), run_one = measured(tree, one, 1);

    double size_infozip = double(fs::file_size(infozip));
    std::printf("load average (1 min): %.1f before, %.1f after; %ld processors online\n", load_before, load_after,
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-12s %9s %8s %12s %8s %9s %8s\n", "case", "time (s)", "ratio", "archive MiB", "ratio", "peak MiB",
                "CPU (s)");
    std::printf("%-12s %9.2f %8s %12.2f %8s %9s %8.2f\n", "zip -r", t_infozip, "1.00", size_infozip / (1 << 20),
                "1.0000", "", cpu_infozip);
    std::printf("%-12s %9.2f %8.2f %12.2f %8.4f %9.1f %8.2f\n", "8 threads", t_eight, t_eight / t_infozip,
                double(fs::file_size(eight)) / (1 << 20), double(fs::file_size(eight)) / size_infozip,
                run_eight.peak_mib, run_eight.cpu_s);
    std::printf("%-12s %9.2f %8.2f %12.2f %8.4f %9.1f %8.2f\n", "1 thread", t_one, t_one / t_infozip,
                double(fs::file_size(one)) / (1 << 20), double(fs::file_size(one)) / size_infozip, run_one.peak_mib,
                run_one.cpu_s);
    std::printf("8 threads / zip -r in each round:%s\n", paired.c_str());
    std::printf("(times: best of the rounds; memory and CPU: one more run each. With the kernel's session\n"
                " groups, a loaded machine gives each login session an equal share of the processors.)\n");
    std::printf("goal: 8 threads at most 0.35x zip -r's time, archive at most 1.01x (best of %d rounds)\n", rounds);
    fs::remove_all(work);
    return 0;
}
