// Parallel compression writes the very archive a single streaming writer writes, whatever the
// number of threads and the memory bound, and keeps to that bound.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <chrono>

#include "platform/zip/compress_pipeline.hpp"
#include "platform/zip/create.hpp"
#include "platform/zip/writer.hpp"
#include "platform/zip/tests/support.hpp"

namespace orvia::zip {
namespace {

using testing::TempDir;
using testing::run;
using testing::shell_quote;
using namespace std::chrono;

const auto MOMENT = sys_days{2026y / 12 / 17} + 9h + 30min;

// Text and random files from empty to several pieces long, in a few folders.
std::vector<SourceFile> make_tree(const TempDir& dir) {
    run("mkdir -p " + shell_quote(dir / "src/a/b") + " " + shell_quote(dir / "src/c"));
    std::vector<std::pair<std::string, std::string>> made;
    for (unsigned i = 0; i < 24; ++i) {
        std::size_t size = i == 0 ? 0 : (std::size_t(1) << (i % 12)) * 700 + i;
        std::string data = i % 2 ? testing::text_like(size, i) : testing::random_bytes(size, i);
        made.emplace_back((i % 3 == 0 ? "a/b/f" : i % 3 == 1 ? "c/f" : "f") + std::to_string(i), data);
    }
    made.emplace_back("a/large.txt", testing::text_like(3u << 20, 77));
    made.emplace_back("c/large.bin", testing::random_bytes(2u << 20, 78));
    for (auto& [name, data] : made) testing::write_file(dir / ("src/" + name), data);
    std::vector<SourceFile> files;
    EXPECT_TRUE(collect_tree(dir / "src", dir / "src", files).ok());
    return files;
}

// The archive of one streaming writer on this thread: each file copied through the writer's
// own compressor.
std::string sequential_archive(const TempDir& dir, const std::vector<SourceFile>& files) {
    std::string path = dir / "sequential.zip";
    Writer writer(UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)),
                  EntryOptions::at(MOMENT));
    for (const auto& file : files) {
        UniqueFd in(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        EXPECT_EQ(::fstat(in.get(), &st), 0);
        EXPECT_TRUE(writer.start_entry(file.name, std::uint64_t(st.st_size)).ok());
        EXPECT_TRUE(writer.copy_from(in.get()).ok());
        EXPECT_TRUE(writer.finish_entry().ok());
    }
    EXPECT_TRUE(writer.finish().ok());
    return testing::read_file(path);
}

TEST(CompressPipeline, ArchiveIsByteIdenticalToTheSequentialOne) {
    TempDir dir;
    auto files = make_tree(dir);
    ASSERT_EQ(files.size(), 26u);
    std::string expected = sequential_archive(dir, files);
    auto tested = run("unzip -tq " + shell_quote(dir / "sequential.zip"));
    ASSERT_EQ(tested.status, 0) << tested.output;

    for (std::size_t threads : {1, 4, 8, 16}) {
        for (std::size_t bound : {std::size_t(64) << 20, std::size_t(1)}) {
            std::string path = dir / ("parallel-" + std::to_string(threads) + "-" + std::to_string(bound) + ".zip");
            std::vector<std::size_t> progress;
            auto written = write_archive(path, files,
                                         {.on_progress = [&](const CreateProgress& p) { progress.push_back(p.index); },
                                          .time = MOMENT,
                                          .threads = threads,
                                          .max_waiting = bound});
            ASSERT_TRUE(written.ok()) << written.error().message;
            EXPECT_EQ(*written, files.size());
            EXPECT_EQ(progress.size(), files.size() + 1);
            std::string actual = testing::read_file(path);
            ASSERT_EQ(actual.size(), expected.size()) << threads << " threads, bound " << bound;
            EXPECT_TRUE(actual == expected) << threads << " threads, bound " << bound
                                            << ": first difference at byte "
                                            << std::mismatch(actual.begin(), actual.end(), expected.begin()).first - actual.begin();
        }
    }
}

// Workers ahead of the writer stop once the bound is reached; the entry being written may add
// one piece beyond it.
TEST(CompressPipeline, WaitingDataStaysWithinTheBound) {
    TempDir dir;
    run("mkdir -p " + shell_quote(dir / "src"));
    std::vector<SourceFile> files;
    for (unsigned i = 0; i < 16; ++i) {
        std::string path = dir / ("src/r" + std::to_string(i));
        testing::write_file(path, testing::random_bytes(2u << 20, i));
        files.push_back({path, "r" + std::to_string(i)});
    }
    constexpr std::size_t BOUND = 1u << 20, PIECE = 256u << 10;
    CompressPipeline pipeline(files, {}, {.threads = 8, .max_waiting = BOUND});
    ASSERT_EQ(pipeline.threads(), 8u);
    std::uint64_t compressed = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto opened = pipeline.wait_opened(i);
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        EXPECT_EQ(opened->size_hint, 2u << 20);
        while (true) {
            auto piece = pipeline.next_piece(i);
            ASSERT_TRUE(piece.ok()) << piece.error().message;
            if (piece->end) {
                EXPECT_EQ(piece->size, 2u << 20);
                EXPECT_EQ(piece->crc, testing::crc32_of(testing::random_bytes(2u << 20, unsigned(i))));
                break;
            }
            compressed += piece->data.size();
        }
    }
    EXPECT_GT(compressed, 32u << 20);  // random data: more than the bound many times over
    EXPECT_LE(pipeline.peak_waiting(), BOUND + PIECE);
}

TEST(CompressPipeline, FailuresAreReportedForTheirEntryInListOrder) {
    TempDir dir;
    run("mkdir -p " + shell_quote(dir / "src"));
    testing::write_file(dir / "src/one.txt", testing::text_like(500000, 1));
    std::vector<SourceFile> files{{dir / "src/one.txt", "one.txt"},
                                  {dir / "src/missing.txt", "missing.txt"},
                                  {dir / "src/one.txt", "again.txt"}};
    auto written = write_archive(dir / "out.zip", files, {.threads = 3});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message,
              "Failed to open file \"" + dir / "src/missing.txt" + "\": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvia::zip
