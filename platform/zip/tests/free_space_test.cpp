// Extraction is bounded by the room on the target file system, not by how well the archive
// compresses: a highly compressed archive extracts, and a full file system stops it with the
// entry that no longer fits removed.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/zip/extract.hpp"
#include "platform/zip/tests/support.hpp"

namespace orvia::zip {
namespace {

using testing::TempDir;
using testing::make_entry;

TEST(FreeSpace, HighlyCompressedArchiveExtracts) {
    TempDir dir;
    constexpr std::size_t SIZE = 280u << 20;
    {
        std::string zeros(SIZE, '\0');
        testing::write_file(dir / "zeros.zip", testing::assemble({make_entry("zeros.bin", zeros, 93)}));
    }
    struct stat archive {};
    ASSERT_EQ(stat((dir / "zeros.zip").c_str(), &archive), 0);
    ASSERT_LT(archive.st_size, 32 << 10) << "the case needs a ratio far above Deflate's";

    auto extracted = extract_archive(dir / "zeros.zip", dir / "out", {});
    ASSERT_TRUE(extracted.ok()) << extracted.error().message;
    std::ifstream in(dir / "out/zeros.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    std::size_t total = 0, nonzero = 0;
    while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) nonzero += block[std::size_t(i)] != 0;
        total += std::size_t(in.gcount());
    }
    EXPECT_EQ(total, SIZE);
    EXPECT_EQ(nonzero, 0u);
}

// Runs in a child with its own mount namespace, where a 1 MiB tmpfs is the destination; the
// child reports the extraction's answer and what the destination holds afterwards.
std::string extract_onto_small_tmpfs(const std::string& archive, const std::string& mount_point) {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        std::string report;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
            report = std::string("SKIP ") + std::strerror(errno);
        } else {
            auto result = extract_archive(archive, mount_point + "/dest", {});
            report = result ? "extracted" : result.error().message;
            report += "\n";
            for (const char* name : {"small.txt", "big.bin"}) {
                struct stat st {};
                if (stat((mount_point + "/dest/" + name).c_str(), &st) == 0)
                    report += std::string(name) + " " + std::to_string(st.st_size) + "\n";
            }
        }
        (void)!write(out[1], report.data(), report.size());
        _exit(0);
    }
    close(out[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, std::size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return report;
}

TEST(FreeSpace, FullFileSystemStopsWithTheEntryRemoved) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
    testing::write_file(dir / "fill.zip", testing::assemble({make_entry("small.txt", "small", 0),
                                                             make_entry("big.bin", testing::random_bytes(3u << 20, 4), 8)}));
    std::string report = extract_onto_small_tmpfs(dir / "fill.zip", dir / "mnt");
    if (report.starts_with("SKIP")) GTEST_SKIP() << "no private mount namespace here: " << report;
    EXPECT_EQ(report, "Failed to write file \"" + dir / "mnt/dest/big.bin" +
                          "\": not enough free space on the file system\nsmall.txt 5\n");
}

}  // namespace
}  // namespace orvia::zip
