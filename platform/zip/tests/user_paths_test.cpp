// The archive's own paths are user paths: a FIFO named as the archive or the output, or swapped
// for a source file after the walk, answers at once; a source swapped for a link is not
// followed; an archive holding its own name is read whole while it is extracted over itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

#include "platform/zip/create.hpp"
#include "platform/zip/extract.hpp"
#include "platform/zip/tests/support.hpp"

namespace orvia::zip {
namespace {

using testing::TempDir;

// The call's error text; a call that is still waiting after ten seconds ends the test program,
// since its thread could not be taken back.
std::string error_within_seconds(const std::function<Result<std::size_t>()>& call) {
    auto pending = std::async(std::launch::async, call);
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "an archive call is still waiting after 10 s\n");
        std::_Exit(1);
    }
    auto result = pending.get();
    if (result) return "succeeded with " + std::to_string(*result) + " entries";
    return result.error().message;
}

TEST(ArchivePaths, AFifoAtTheArchiveOrTheOutputIsRefusedAtOnce) {
    TempDir dir;
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "src").c_str(), 0755), 0);
    testing::write_file(dir / "src/a.txt", "a");
    std::vector<SourceFile> files;
    ASSERT_TRUE(collect_tree(dir / "src", dir / "src", files));

    EXPECT_EQ(error_within_seconds([&] { return extract_archive(fifo, dir / "out", {}); }),
              "Failed to open ZIP file: \"" + fifo + "\" is not a regular file");
    EXPECT_EQ(error_within_seconds([&] { return write_archive(fifo, files, {}); }),
              "Failed to create ZIP file " + fifo + ": \"" + fifo + "\" is not a regular file");
}

// What stands at a source file's path when the compressor comes to it, after the walk saw a
// regular file there.
TEST(ArchivePaths, ASourceSwappedAfterTheWalkIsNotRead) {
    struct Case {
        std::string what;
        std::function<void(const std::string& path, const TempDir& dir)> swap;
        std::string error;  // after "Failed to open file \"{path}\": "
    };
    const std::vector<Case> cases{
        {"a FIFO", [](const std::string& path, const TempDir&) { ::mkfifo(path.c_str(), 0600); },
         "\"{path}\" is not a regular file"},
        {"a link to /dev/zero", [](const std::string& path, const TempDir&) { ::symlink("/dev/zero", path.c_str()); },
         "Too many levels of symbolic links (os error 40)"},
        {"a link to a file outside the tree",
         [](const std::string& path, const TempDir& dir) { ::symlink((dir / "secret").c_str(), path.c_str()); },
         "Too many levels of symbolic links (os error 40)"},
        {"another file", [](const std::string& path, const TempDir&) { testing::write_file(path, "other"); },
         "the file was replaced after the folder was listed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        testing::write_file(dir / "secret", "not for the archive");
        ASSERT_EQ(::mkdir((dir / "src").c_str(), 0755), 0);
        testing::write_file(dir / "src/a.txt", "a");
        std::vector<SourceFile> files;
        ASSERT_TRUE(collect_tree(dir / "src", dir / "src", files));
        const std::string path = dir / "src/a.txt";
        // Made beside it and renamed over it, so the new file cannot reuse the old inode number.
        c.swap(path + ".swap", dir);
        ASSERT_EQ(::rename((path + ".swap").c_str(), path.c_str()), 0);
        std::string error = c.error;
        if (auto at = error.find("{path}"); at != std::string::npos) error.replace(at, 6, path);
        EXPECT_EQ(error_within_seconds([&] { return write_archive(dir / "out.zip", files, {.threads = 2}); }),
                  "Failed to open file \"" + path + "\": " + error);
    }
}

TEST(ArchivePaths, AnArchiveHoldingItsOwnNameIsExtractedOverItselfWhole) {
    TempDir dir;
    const std::string inner = testing::text_like(300000, 7);
    testing::write_file(dir / "backup.zip", testing::assemble({testing::make_entry("backup.zip", inner, 8),
                                                               testing::make_entry("after.txt", "after", 8)}));
    auto extracted = extract_archive(dir / "backup.zip", dir.path(), {});
    ASSERT_TRUE(extracted) << extracted.error().message;
    EXPECT_EQ(*extracted, 2u);
    EXPECT_EQ(testing::read_file(dir / "backup.zip"), inner);
    EXPECT_EQ(testing::read_file(dir / "after.txt"), "after");
    EXPECT_EQ(dir.tree(), (std::set<std::string>{"after.txt", "backup.zip"})) << "no temporary left";
}

}  // namespace
}  // namespace orvia::zip
