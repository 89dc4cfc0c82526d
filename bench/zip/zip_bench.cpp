// Creates and extracts one mixed tree (text, binaries, many small files) with the ZIP layer and
// with Info-ZIP's zip -r / unzip at the same Deflate level (6, both tools' default), and prints
// the times and their ratios. Each step runs twice in turn; the faster run counts.
//
//   zip_bench [total MiB, default 300] [work folder, default $TMPDIR]
#include <sys/stat.h>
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
#include "platform/zip/extract.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), std::streamsize(data.size()));
}

// Draws words until the target size is reached, then cuts the excess. The same generator state
// gives the same text, so the result depends on the calls made before it.
std::string text_like(std::size_t size, std::mt19937& rng) {
    static const char* words[] = {"archive ", "entry ", "folder ", "the ", "data ", "zip ",
                                  "assistant ", "compress\n", "of ", "0x2a ", "return ", "{\n", "}\n"};
    std::string out;
    out.reserve(size + 16);
    while (out.size() < size) {
        // The divisor must equal the number of entries in the word table: a larger one would read
        // past its end, a smaller one would leave words unused.
        out += words[rng() % 13];
        if (rng() % 16 == 0) out += std::to_string(rng());
    }
    out.resize(size);
    return out;
}

std::string binary_like(std::size_t size, std::mt19937& rng, bool compressible) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Compressible binaries: runs and small values, as in executables and tables.
        out[i] = compressible ? char((rng() % 7 == 0) ? rng() : (i / 64) % 9) : char(rng());
    }
    return out;
}

// About `mib` MiB: 55% text, 30% binaries (half incompressible), 15% small files.
std::uint64_t make_tree(const fs::path& root, std::uint64_t mib) {
    // The fixed seed makes the same size argument produce the same files on each run, so that
    // results can be compared.
    std::mt19937 rng(7);
    // The count in written runs on through all three loops, so their limits are cumulative: 55, 85
    // and 100 percent. Each loop tests before it writes, so a part can overshoot by up to one
    // file, and the next part shrinks by that much.
    std::uint64_t total = mib << 20, written = 0;
    fs::create_directories(root / "docs");
    fs::create_directories(root / "bin");
    // With 300 MiB the limit is 165 MiB. Sizes cycle through 2, 3, 4, 5 and 6 MiB, so 40 files
    // give 160 MiB and two more, of 2 and 3 MiB, reach it exactly.
    for (int i = 0; written < total * 55 / 100; ++i) {
        std::string data = text_like(std::size_t(2 + i % 5) << 20, rng);
        write_file(root / "docs" / ("doc" + std::to_string(i) + ".txt"), data);
        written += data.size();
    }
    // Continuing that example, the limit is 255 MiB, so twelve blobs of 8 MiB bring the total to
    // 261 MiB and leave 39 MiB for the small files.
    for (int i = 0; written < total * 85 / 100; ++i) {
        std::string data = binary_like(std::size_t(8) << 20, rng, i % 2 == 0);
        write_file(root / "bin" / ("blob" + std::to_string(i) + ".bin"), data);
        written += data.size();
    }
    for (int i = 0; written < total; ++i) {
        fs::path folder = root / "small" / ("d" + std::to_string(i / 100));
        // A folder is made when its first file comes up, so file 250 finds d2 already created by
        // file 200.
        if (i % 100 == 0) fs::create_directories(folder);
        std::string data = (i % 3 == 0) ? binary_like(1000 + rng() % 4000, rng, true)
                                        : text_like(500 + rng() % 3500, rng);
        write_file(folder / ("f" + std::to_string(i) + ".txt"), data);
        written += data.size();
    }
    return written;
}

// Wall time, not CPU time, so the work of child processes started by the job counts too.
double seconds(const std::function<void()>& job) {
    auto start = Clock::now();
    job();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number parses as 0, which leaves a tree with only the empty docs and bin
    // folders.
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
    fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    fs::path work = base / ("orvia-zip-bench-" + std::to_string(getpid()));
    fs::path tree = work / "tree";
    std::uint64_t bytes = make_tree(tree, mib);
    std::printf("tree: %.1f MiB in %s\n", double(bytes) / (1 << 20), tree.c_str());

    std::string ours = (work / "ours.zip").string(), theirs = (work / "infozip.zip").string();
    // Starting values far above a real run, so the first round replaces them.
    double create_ours = 1e9, create_theirs = 1e9, extract_ours = 1e9, extract_theirs = 1e9;
    for (int round = 0; round < 2; ++round) {
        create_theirs = std::min(create_theirs, seconds([&] {
            // zip updates an archive that already exists, so the second round would otherwise not
            // be a full creation.
            fs::remove(theirs);
            shell("cd '" + tree.string() + "' && zip -q -r -X -6 '" + theirs + "' .");
        }));
        create_ours = std::min(create_ours, seconds([&] {
            std::vector<orvia::zip::SourceFile> files;
            auto collected = orvia::zip::collect_tree(tree.string(), tree.string(), files);
            // A failed tree walk is turned into the same result type, so the one check below
            // handles both errors.
            auto written = collected ? orvia::zip::write_archive(ours, files, {})
                                     : orvia::Result<std::size_t>(orvia::fail(collected.error()));
            if (!written) {
                std::fprintf(stderr, "%s\n", written.error().message.c_str());
                std::exit(1);
            }
        }));
        // Both extract our archive, so that only the extractors differ.
        extract_theirs = std::min(extract_theirs, seconds([&] {
            fs::remove_all(work / "out-infozip");
            shell("unzip -q -o '" + ours + "' -d '" + (work / "out-infozip").string() + "'");
        }));
        extract_ours = std::min(extract_ours, seconds([&] {
            fs::remove_all(work / "out-ours");
            // Needs the archive written earlier in this round.
            auto done = orvia::zip::extract_archive(ours, (work / "out-ours").string(), {});
            if (!done) {
                std::fprintf(stderr, "%s\n", done.error().message.c_str());
                std::exit(1);
            }
        }));
    }
    std::printf("archive sizes: ours %.1f MiB, zip -r %.1f MiB\n", double(fs::file_size(ours)) / (1 << 20),
                double(fs::file_size(theirs)) / (1 << 20));
    std::printf("%-8s %10s %10s %8s\n", "step", "ours (s)", "Info-ZIP", "ratio");
    // A ratio below 1 means our side was faster: 0.50 is half the time.
    std::printf("%-8s %10.2f %10.2f %8.2f\n", "create", create_ours, create_theirs, create_ours / create_theirs);
    std::printf("%-8s %10.2f %10.2f %8.2f\n", "extract", extract_ours, extract_theirs, extract_ours / extract_theirs);
    std::printf("(extraction is sequential, one entry at a time)\n");
    fs::remove_all(work);
    return 0;
}
