// Writes a small file atomically, again and again, into an empty folder and into a folder of
// many entries (200,000 by default), in turn; prints the median time of one write in each and
// their ratio (crowded / empty). A write that listed its folder every time would pay for every
// entry at every write.
//
//   atomic_write_bench [entries, default 200000] [writes, default 200] [work folder, default $TMPDIR]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/atomic_write.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double one_write(const std::string& path, int round) {
    const auto start = Clock::now();
    auto written = orvia::files::write_atomically(path, "round " + std::to_string(round), orvia::files::UMASKED_FILE);
    if (!written) {
        std::fprintf(stderr, "write failed: %s\n", written.error().text.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const long entries = argc > 1 ? std::atol(argv[1]) : 200000;
    const int writes = argc > 2 ? std::atoi(argv[2]) : 200;
    const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
    std::string pattern = (base / "atomic-write-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path work = pattern;
    fs::create_directories(work / "empty");
    fs::create_directories(work / "crowded");
    for (long i = 0; i < entries; ++i) {
        const std::string name = (work / "crowded" / ("entry-" + std::to_string(i))).string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        ::close(fd);
    }
    std::vector<double> empty, crowded;
    for (int round = 0; round < writes; ++round) {
        empty.push_back(one_write((work / "empty/settings.json").string(), round));
        crowded.push_back(one_write((work / "crowded/settings.json").string(), round));
    }
    std::printf("atomic write, median of %d: empty folder %.3f ms, %ld entries %.3f ms, ratio %.2f\n", writes,
                median(empty), entries, median(crowded), median(crowded) / median(empty));
    std::printf("first write into the crowded folder (lists it once): %.3f ms\n", crowded.front());
    fs::remove_all(work);
    return 0;
}
