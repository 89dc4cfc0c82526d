// Extraction of sound archives: methods, names, folders and modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/zip/extract.hpp"
#include "platform/zip/reader.hpp"
#include "platform/zip/tests/support.hpp"

namespace orvia::zip {
namespace {

using testing::RawEntry;
using testing::TempDir;
using testing::make_entry;

// Builds small archives from RawEntry descriptions, extracts them for real and compares the
// returned count or error text and the files on disk with what is expected. The helper writes
// in.zip into the temporary folder and extracts it into dest beside it, which is why the expected
// paths start with dest/. Tests that alter raw bytes, reorder the central directory or pass
// options call extract_archive themselves. The table tests make a new TempDir per case, so nothing
// left by one case can satisfy the next.
Result<std::size_t> extract(const TempDir& dir, const std::vector<RawEntry>& entries) {
    testing::write_file(dir / "in.zip", testing::assemble(entries));
    return extract_archive(dir / "in.zip", dir / "dest", {});
}

unsigned permissions(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so an entry that came out as a symlink fails the regular-file
    // check instead of reporting its target's mode.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    // The mask keeps the set-id and sticky bits as well as rwx: had 06755 been applied, it would
    // show up here as different from 0755.
    return st.st_mode & 07777;
}

TEST(Extract, EveryMethodByteExactWithFoldersMadeOnTheWay) {
    TempDir dir;
    std::string text = testing::text_like(700000, 5), binary = testing::random_bytes(300000, 6);
    auto count = extract(dir, {make_entry("stored.bin", binary, 0), make_entry("a/b/deflate.txt", text, 8),
                               make_entry("bzip2.txt", text, 12), make_entry("z\\zstd.txt", text, 93),
                               make_entry("only/folder/", "", 0)});
    ASSERT_TRUE(count.ok()) << count.error().message;
    // Four files and one folder entry. The parents a/, a/b/ and z/ have no entries of their own
    // and do not count.
    EXPECT_EQ(*count, 5u);
    EXPECT_EQ(testing::read_file(dir / "dest/stored.bin"), binary);
    EXPECT_EQ(testing::read_file(dir / "dest/a/b/deflate.txt"), text);
    EXPECT_EQ(testing::read_file(dir / "dest/bzip2.txt"), text);
    // The entry was named with a backslash, which acts as a folder separator.
    EXPECT_EQ(testing::read_file(dir / "dest/z/zstd.txt"), text);
    EXPECT_TRUE(dir.tree().count("dest/only/folder/"));
}

TEST(Extract, DataDescriptorsAreReadAndMustAgree) {
    TempDir dir;
    RawEntry described = make_entry("d.txt", "described", 8);
    described.data_descriptor = true;
    ASSERT_TRUE(extract(dir, {described}).ok());
    EXPECT_EQ(testing::read_file(dir / "dest/d.txt"), "described");

    // The directory says one CRC, the descriptor after the data another.
    std::string bytes = testing::assemble({described});
    std::size_t at = bytes.find("PK\x07\x08");
    ASSERT_NE(at, std::string::npos);
    // The CRC follows the four signature bytes, so this flips one bit of it. The data and the
    // central directory stay intact, leaving the descriptor as the only thing that disagrees.
    bytes[at + 4] ^= 1;
    testing::write_file(dir / "bad.zip", bytes);
    auto failed = extract_archive(dir / "bad.zip", dir / "dest2", {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "Failed to write file \"" + dir / "dest2/d.txt" +
                                          "\": data descriptor disagrees with the central directory");
}

TEST(Extract, EntriesBeforeAFailureStay) {
    struct Case {
        const char* label;
        std::function<void(RawEntry&)> spoil;
        std::string error;  // after the destination path
    } cases[] = {
        {"crc", [](RawEntry& e) { e.crc ^= 0x10; },
         "Failed to write file \"{dest}/second.txt\": invalid checksum"},
        {"encrypted", [](RawEntry& e) { e.flags |= 1; },
         "Failed to read archive entry 1: encrypted entries are not supported"},
        {"method", [](RawEntry& e) { e.method = 14; },
         "Failed to read archive entry 1: unsupported compression method 14"},
        {"short", [](RawEntry& e) { e.uncompressed_size += 1; },
         "Failed to write file \"{dest}/second.txt\": entry data is shorter than its declared size (6 of 7 bytes)"},
    };
    // The spoiled entry is second, so it has index 1 in the errors. Encryption and method are
    // refused on opening the entry, hence no file path in those texts; a bad CRC or size shows
    // only while the data is being written. "second" has 6 bytes, so raising the declared size by
    // one gives "6 of 7".
    for (const auto& c : cases) {
        TempDir dir;
        RawEntry second = make_entry("second.txt", "second", 8);
        c.spoil(second);
        auto result = extract(dir, {make_entry("first.txt", "first", 8), second});
        ASSERT_FALSE(result.ok()) << c.label;
        std::string expected = c.error;
        // The temporary folder's path is known only at run time, so it replaces the 6-character
        // placeholder here. Texts without the placeholder stay as they are.
        if (auto at = expected.find("{dest}"); at != std::string::npos) expected.replace(at, 6, dir / "dest");
        // Only the beginning is compared, so an error may carry further detail after the expected
        // text.
        EXPECT_EQ(result.error().message.substr(0, expected.size()), expected) << c.label;
        EXPECT_EQ(testing::read_file(dir / "dest/first.txt"), "first") << c.label;
    }
}

TEST(Extract, NameTable) {
    struct Case {
        std::string name;
        const char* lands_at;  // null: refused as unsafe
    } cases[] = {
        {"/abs", nullptr},
        {"..\\x", nullptr},
        {"a/../../x", nullptr},
        {std::string("a\0b", 3), nullptr},
        {"\\etc\\passwd", nullptr},
        {"..", nullptr},
        {"a/../b.txt", "b.txt"},
        {"a\\b\\c.txt", "a/b/c.txt"},
        {"./x/./y.txt", "x/y.txt"},
        {"x//y.txt", "x/y.txt"},
    };
    // What counts is where the path leads, not whether it contains "..": a/../b.txt goes down one
    // level and back up, staying inside, while a/../../x climbs one level above the destination.
    for (const auto& c : cases) {
        TempDir dir;
        auto result = extract(dir, {make_entry(c.name, "data", 0)});
        if (!c.lands_at) {
            ASSERT_FALSE(result.ok()) << c.name;
            // The comparison covers the whole std::string, so for the name with a NUL the message
            // must carry all three bytes.
            EXPECT_EQ(result.error().message, "Unsafe filename in archive: " + c.name);
            // The destination folder itself already exists when the name is refused, but nothing
            // has been put in it.
            EXPECT_EQ(dir.tree(), (std::set<std::string>{"in.zip", "dest/"})) << c.name;
            continue;
        }
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
        EXPECT_EQ(testing::read_file(dir / ("dest/" + std::string(c.lands_at))), "data") << c.name;
    }
}

TEST(Extract, ModeTable) {
    // umask can only be read by setting it, so the old value is put back at once.
    mode_t mask = ::umask(022);
    ::umask(mask);
    // The mode of a newly created file when the entry gives none, such as 0644 under a umask of
    // 022. Modes that do come from an entry are expected exactly, whatever the umask: read-only
    // DOS is 0664 & 0555 = 0444.
    unsigned defaults = 0666 & ~mask;
    struct Case {
        const char* label;
        std::uint16_t made_by;
        std::uint32_t attributes;
        unsigned permissions;
    } cases[] = {
        {"unix 0755", 3 << 8, 0100755u << 16, 0755},
        {"unix set-id bits dropped", 3 << 8, 0106755u << 16, 0755},
        {"unix sticky dropped", 3 << 8, 0101777u << 16, 0777},
        {"unix symlink entry", 3 << 8, 0120777u << 16, 0777},
        {"unix with only DOS bits", 3 << 8, 0x20, defaults},
        {"dos read-only", 0, 0x01, 0444},
        {"dos plain", 0, 0x20, 0664},
        {"no attributes", 3 << 8, 0, defaults},
        {"ntfs", 10 << 8, 0100755u << 16, defaults},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The data looks like a link target outside the destination, so the symlink case shows
        // that it ends up as plain file content.
        RawEntry entry = make_entry("f", "../../outside/target", 0);
        entry.made_by = c.made_by;
        entry.external_attributes = c.attributes;
        auto result = extract(dir, {entry});
        ASSERT_TRUE(result.ok()) << c.label << ": " << result.error().message;
        EXPECT_EQ(permissions(dir / "dest/f"), c.permissions) << c.label;
        EXPECT_EQ(testing::read_file(dir / "dest/f"), "../../outside/target") << c.label;
    }
}

// Entries come in central-directory order, whatever the order of the data in the file.
TEST(Extract, CentralDirectoryOrderNotLocalHeaderOrder) {
    TempDir dir;
    RawEntry locked = make_entry("c.txt", "c");
    locked.flags |= 1;
    // The second argument lists the entries in central-directory order: b, a, c, while their data
    // lies as a, b, c.
    testing::write_file(dir / "in.zip", testing::assemble({make_entry("a.txt", "a"), make_entry("b.txt", "b"), locked},
                                                          {1, 0, 2}));
    std::vector<std::string> order;
    ExtractOptions options;
    options.on_progress = [&](const ExtractProgress& p) {
        // The callback runs before the entry is opened, so c.txt is recorded even though it is
        // then refused.
        if (p.entry) order.push_back(p.entry->name);
    };
    auto result = extract_archive(dir / "in.zip", dir / "dest", options);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Failed to read archive entry 2: encrypted entries are not supported");
    EXPECT_EQ(order, (std::vector<std::string>{"b.txt", "a.txt", "c.txt"}));

    // The data of a.txt comes first in the file but its directory record second, so the refusal at
    // index 0 must stop extraction before a.txt is written.
    testing::write_file(dir / "first.zip", testing::assemble({make_entry("a.txt", "a"), locked}, {1, 0}));
    result = extract_archive(dir / "first.zip", dir / "dest2", {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Failed to read archive entry 0: encrypted entries are not supported");
    EXPECT_EQ(dir.tree().count("dest2/a.txt"), 0u) << "an entry listed later was extracted first";
}

TEST(Extract, EmptyArchiveCreatesTheDestination) {
    TempDir dir;
    auto count = extract_archive(dir / "none.zip", dir / "d", {});
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().message, "Failed to open ZIP file: No such file or directory (os error 2)");
    testing::write_file(dir / "empty.zip", testing::assemble({}));
    // Neither x nor x/y exists yet, so both levels have to be made even with no entry to write.
    count = extract_archive(dir / "empty.zip", dir / "x/y", {});
    ASSERT_TRUE(count.ok()) << count.error().message;
    EXPECT_EQ(*count, 0u);
    EXPECT_TRUE(dir.tree().count("x/y/"));
}

TEST(Extract, ProgressCountsEntriesAndBytes) {
    TempDir dir;
    testing::write_file(dir / "in.zip", testing::assemble({make_entry("a", "12345", 8), make_entry("b", "678", 0)}));
    std::vector<std::pair<std::size_t, std::uint64_t>> seen;
    ExtractOptions options;
    options.on_progress = [&](const ExtractProgress& p) {
        EXPECT_EQ(p.count, 2u);
        EXPECT_EQ(p.bytes_total, 8u);
        seen.emplace_back(p.index, p.bytes_done);
    };
    ASSERT_TRUE(extract_archive(dir / "in.zip", dir / "dest", options).ok());
    // One call before each entry and a closing one whose index equals the count. Bytes are
    // uncompressed sizes: 0, then 5, then 5 + 3 = 8.
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 0}, {1, 5}, {2, 8}}));
}

}  // namespace
}  // namespace orvia::zip
