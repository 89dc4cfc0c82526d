// A corpus of hostile archives. Each is refused with a clear message, and afterwards the whole
// temporary tree is listed: nothing outside the destination may have appeared or changed.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "platform/zip/extract.hpp"
#include "platform/zip/format.hpp"
#include "platform/zip/tests/support.hpp"

namespace orvia::zip {
namespace {

using testing::RawEntry;
using testing::TempDir;
using testing::make_entry;

struct Hostile {
    const char* label;
    std::function<std::string(const TempDir&)> archive;
    std::string error;  // "{root}" stands for the temporary folder
    std::function<void(const TempDir&)> prepare = [](const TempDir&) {};
};

std::string with_root(std::string text, const std::string& root) {
    for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root);
    return text;
}

std::string assemble(std::vector<RawEntry> entries) { return testing::assemble(entries); }

RawEntry symlink_entry(const std::string& name, const std::string& target) {
    RawEntry e = make_entry(name, target, 0);
    e.external_attributes = 0120777u << 16;
    return e;
}

const Hostile CORPUS[] = {
    {"slip_dotdot", [](auto&) { return assemble({make_entry("ok.txt", "ok"), make_entry("../outside/evil.txt", "x")}); },
     "Unsafe filename in archive: ../outside/evil.txt"},
    {"slip_deep", [](auto&) { return assemble({make_entry("a/b/../../../outside/evil.txt", "x")}); },
     "Unsafe filename in archive: a/b/../../../outside/evil.txt"},
    {"slip_backslash", [](auto&) { return assemble({make_entry("..\\outside\\evil.txt", "x")}); },
     "Unsafe filename in archive: ..\\outside\\evil.txt"},
    {"slip_absolute", [](const TempDir& d) { return assemble({make_entry(d / "outside/evil.txt", "x")}); },
     "Unsafe filename in archive: {root}/outside/evil.txt"},
    {"nul_in_name", [](auto&) { return assemble({make_entry(std::string("evil\0.txt", 9), "x")}); },
     std::string("Unsafe filename in archive: evil\0.txt", 37)},
    // A link entry becomes a plain file, so a later entry cannot be written through it.
    {"symlink_entry_then_write_through",
     [](auto&) { return assemble({symlink_entry("link", "../outside"), make_entry("link/evil.txt", "x")}); },
     "Failed to create parent directory \"{root}/dest/link\": Not a directory (os error 20)"},
    {"symlink_on_disk_as_folder", [](auto&) { return assemble({make_entry("pre/evil.txt", "x")}); },
     "Failed to create parent directory \"{root}/dest/pre\": refusing to follow a symbolic link inside the destination",
     [](const TempDir& d) { ASSERT_EQ(symlink("../outside", (d / "dest/pre").c_str()), 0); }},
    {"symlink_on_disk_deeper", [](auto&) { return assemble({make_entry("real/pre/sub/evil.txt", "x")}); },
     "Failed to create parent directory \"{root}/dest/real/pre/sub\": refusing to follow a symbolic link inside the destination",
     [](const TempDir& d) {
         ASSERT_EQ(mkdir((d / "dest/real").c_str(), 0755), 0);
         ASSERT_EQ(symlink("../../outside", (d / "dest/real/pre").c_str()), 0);
     }},
    {"symlink_on_disk_as_file", [](auto&) { return assemble({make_entry("victim-link", "overwritten")}); },
     "Failed to create file \"{root}/dest/victim-link\": refusing to follow a symbolic link inside the destination",
     [](const TempDir& d) { ASSERT_EQ(symlink("../outside/victim.txt", (d / "dest/victim-link").c_str()), 0); }},
    {"symlink_on_disk_as_folder_entry", [](auto&) { return assemble({make_entry("pre/", "")}); },
     "Failed to create directory \"{root}/dest/pre/\": refusing to follow a symbolic link inside the destination",
     [](const TempDir& d) { ASSERT_EQ(symlink("../outside", (d / "dest/pre").c_str()), 0); }},
    {"overlapping_entries",
     [](auto&) {
         RawEntry a = make_entry("a.txt", std::string(100000, 'a'), 8), b = a;
         b.name = "b.txt";
         b.offset_override = 0;
         return assemble({a, b});
     },
     "Failed to read ZIP archive: entries 0 and 1 overlap"},
    {"bomb_by_lying_size",
     [](auto&) {
         RawEntry e = make_entry("liar.bin", std::string(1 << 20, '\0'), 8);
         e.uncompressed_size = 10;
         return assemble({e});
     },
     "Failed to write file \"{root}/dest/liar.bin\": entry data is longer than its declared size"},
    {"truncated_central_directory",
     [](auto&) {
         std::string bytes = assemble({make_entry("a.txt", "aaaa"), make_entry("b.txt", "bbbb")});
         bytes[bytes.size() - 22 + 10] = 5;  // five entries declared
         bytes[bytes.size() - 22 + 8] = 5;
         return bytes;
     },
     "Failed to read ZIP archive: central directory is truncated"},
    {"truncated_file",
     [](auto&) {
         std::string bytes = assemble({make_entry("a.txt", testing::text_like(5000, 1), 8)});
         return bytes.substr(0, bytes.size() / 2);
     },
     "Failed to read ZIP archive: not a ZIP archive (no end of central directory record)"},
    {"directory_out_of_bounds",
     [](auto&) {
         std::string bytes = assemble({make_entry("a.txt", "aaaa")});
         bytes[bytes.size() - 22 + 19] = 0x7f;  // directory offset far past the end
         return bytes;
     },
     "Failed to read ZIP archive: central directory is out of bounds (truncated archive?)"},
    {"bad_crc",
     [](auto&) {
         RawEntry e = make_entry("a.txt", testing::text_like(5000, 1), 8);
         e.crc ^= 1;
         return assemble({e});
     },
     "Failed to write file \"{root}/dest/a.txt\": invalid checksum"},
    {"garbage", [](auto&) { return testing::random_bytes(4096, 7); },
     "Failed to read ZIP archive: not a ZIP archive (no end of central directory record)"},
};

void PrintTo(const Hostile& c, std::ostream* out) { *out << c.label; }

class HostileArchives : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileArchives, RefusedAndNothingWrittenOutside) {
    const Hostile& c = GetParam();
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "outside").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "dest").c_str(), 0755), 0);
    testing::write_file(dir / "outside/victim.txt", "precious");
    c.prepare(dir);
    testing::write_file(dir / "archive.zip", c.archive(dir));
    std::set<std::string> before = dir.tree();

    auto result = extract_archive(dir / "archive.zip", dir / "dest", {});
    ASSERT_FALSE(result.ok()) << "extracted " << *result << " entries";
    std::string expected = with_root(c.error, dir.path());
    EXPECT_EQ(result.error().message.substr(0, expected.size()), expected) << result.error().message;

    std::set<std::string> after = dir.tree();
    for (const auto& path : after)
        EXPECT_TRUE(before.count(path) || path.starts_with("dest/")) << "appeared: " << path;
    for (const auto& path : before) EXPECT_TRUE(after.count(path)) << "vanished: " << path;
    EXPECT_EQ(testing::read_file(dir / "outside/victim.txt"), "precious");
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileArchives, ::testing::ValuesIn(CORPUS),
                         [](const auto& test) { return std::string(test.param.label); });

// A hard link inside the destination is an existing file: it is written in place, as the
// truncate of a plain extraction does, and every name of it sees the new content. (Only someone
// who may already write the file can link it there.)
TEST(HostileArchivesOnDisk, HardLinkInDestinationIsWrittenInPlace) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "outside").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "dest").c_str(), 0755), 0);
    testing::write_file(dir / "outside/victim.txt", "precious");
    ASSERT_EQ(link((dir / "outside/victim.txt").c_str(), (dir / "dest/v.txt").c_str()), 0);
    testing::write_file(dir / "archive.zip", assemble({make_entry("v.txt", "new")}));
    auto result = extract_archive(dir / "archive.zip", dir / "dest", {});
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(testing::read_file(dir / "dest/v.txt"), "new");
    EXPECT_EQ(testing::read_file(dir / "outside/victim.txt"), "new");
    struct stat inside {}, outside {};
    ASSERT_EQ(::stat((dir / "dest/v.txt").c_str(), &inside), 0);
    ASSERT_EQ(::stat((dir / "outside/victim.txt").c_str(), &outside), 0);
    EXPECT_EQ(inside.st_ino, outside.st_ino);
}

}  // namespace
}  // namespace orvia::zip

namespace orvia::zip {
namespace {

// A directory declared at 550 MiB (a sparse file, so it costs no disk) is refused before the
// reader allocates it.
TEST(HostileArchivesOnDisk, HugeCentralDirectoryIsRefusedBeforeReading) {
    TempDir dir;
    std::string path = dir / "huge.zip";
    std::uint64_t directory = 550ull << 20;
    ASSERT_EQ(testing::run("truncate -s " + std::to_string(directory) + " " + testing::shell_quote(path)).status, 0);
    format::RecordBuilder end;
    end.u32(format::END_SIG).u16(0).u16(0).u16(60000).u16(60000).u32(std::uint32_t(directory)).u32(0).u16(0);
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << end.str();
    }
    auto result = extract_archive(path, dir / "dest", {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message,
              "Failed to read ZIP archive: central directory of 576716800 bytes is larger than the "
              "536870912 supported");
}

}  // namespace
}  // namespace orvia::zip
