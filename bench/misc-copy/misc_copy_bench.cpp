// Copies a 1 GiB file with the body of copy_file (identity checks, then the copy under a
// temporary name renamed into place) and a tree of 2,000 small files with the recursive folder
// copy of move_path (reflink, else copy_file_range, else read/write), and the same with cp and
// cp -r, on the same disk; prints the times and the ratios (ours / cp). The two copies run in
// turn, five rounds by default; the fastest run of each counts. Then the copy of one small file
// into an empty folder and into a folder of 200,000 entries (the median of 101 copies each):
// the same-entry check must not cost a listing of the destination folder (goal: within 3x).
//
//   misc_copy_bench [file MiB, default 1024] [small files, default 2000] [work folder, default $TMPDIR] [rounds, default 5]
//                   [entries of the crowded folder, default 200000]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "plugins/misc/copy_move.hpp"
#include "platform/fs/tree_copy.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), std::streamsize(data.size()));
}

int run(const std::string& command) { return std::system(command.c_str()); }

double seconds(const std::function<bool()>& step) {
    auto start = Clock::now();
    if (!step()) {
        std::fprintf(stderr, "a step failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Best {
    double ours = 1e9, cp = 1e9;
};

// The two copies in turn, so that a busy moment of a shared machine falls on both alike.
Best race(int rounds, const std::function<bool()>& ours, const std::function<bool()>& cp,
          const std::function<void()>& reset) {
    Best best;
    for (int i = 0; i < rounds; ++i) {
        reset();
        best.ours = std::min(best.ours, seconds(ours));
        reset();
        best.cp = std::min(best.cp, seconds(cp));
    }
    return best;
}

// The median time of copy_file_into of `file` into `folder`, the copy removed after each.
double median_copy(const fs::path& file, const fs::path& folder) {
    std::vector<double> times;
    for (int i = 0; i < 101; ++i) {
        times.push_back(seconds([&] { return orvia::misc::copy_file_into(file.string(), folder.string()).ok(); }));
        fs::remove(folder / file.filename());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t file_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int small_files = argc > 2 ? std::atoi(argv[2]) : 2000;
    const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    const int crowd = argc > 5 ? std::atoi(argv[5]) : 200000;
    const fs::path work = base / ("misc-copy-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "tree");

    std::mt19937 rng(11);
    {
        std::string chunk(1 << 20, '\0');
        std::ofstream out(work / "big.bin", std::ios::binary);
        for (std::uint64_t i = 0; i < file_mib; ++i) {
            for (auto& c : chunk) c = char(rng());
            out.write(chunk.data(), std::streamsize(chunk.size()));
        }
    }
    for (int i = 0; i < small_files; ++i) {
        const fs::path folder = work / "tree" / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(folder);
        write_file(folder / ("f" + std::to_string(i) + ".txt"), std::string(1024 + rng() % 7168, char('a' + i % 26)));
    }
    run("sync");

    const std::string big = (work / "big.bin").string();
    auto clear = [&] {
        for (const char* name : {"ours", "cp", "ours-tree", "cp-tree"}) fs::remove_all(work / name);
        run("sync");
    };
    const Best file = race(
        rounds, [&] { return orvia::misc::copy_file_into(big, (work / "ours").string()).ok(); },
        [&] {
            fs::create_directories(work / "cp");
            return run("cp '" + big + "' '" + (work / "cp").string() + "/'") == 0;
        },
        clear);
    const Best tree = race(
        rounds,
        [&] { return orvia::files::copy_dir_recursive((work / "tree").string(), (work / "ours-tree").string()).ok(); },
        [&] { return run("cp -r '" + (work / "tree").string() + "' '" + (work / "cp-tree").string() + "'") == 0; },
        clear);
    const double ours_file = file.ours, cp_file = file.cp, ours_tree = tree.ours, cp_tree = tree.cp;

    fs::create_directories(work / "empty");
    fs::create_directories(work / "crowded");
    for (int i = 0; i < crowd; ++i) {
        const std::string name = (work / "crowded" / ("entry-" + std::to_string(i))).string();
        ::close(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    write_file(work / "small.txt", std::string(4096, 's'));
    const double into_empty = median_copy(work / "small.txt", work / "empty");
    const double into_crowded = median_copy(work / "small.txt", work / "crowded");

    std::printf("file of %llu MiB: ours %.3f s, cp %.3f s, ratio %.3f\n", (unsigned long long)file_mib, ours_file,
                cp_file, ours_file / cp_file);
    std::printf("tree of %d files: ours %.3f s, cp -r %.3f s, ratio %.3f\n", small_files, ours_tree, cp_tree,
                ours_tree / cp_tree);
    std::printf("small file into an empty folder %.1f us, into a folder of %d entries %.1f us, ratio %.2f\n",
                into_empty * 1e6, crowd, into_crowded * 1e6, into_crowded / into_empty);
    fs::remove_all(work);
    return 0;
}
