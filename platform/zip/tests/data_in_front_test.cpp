// Archives with data in front of the first entry (a self-extracting stub): each is extracted by
// us and by Python's zipfile, and the two trees must agree file for file.
#include <gtest/gtest.h>

#include <map>

#include "platform/zip/extract.hpp"
#include "platform/zip/format.hpp"
#include "platform/zip/reader.hpp"
#include "platform/zip/tests/support.hpp"

namespace orvia::zip {
namespace {

using testing::TempDir;
using testing::run;
using testing::shell_quote;

constexpr std::size_t STUB_SIZE = 64 * 1024;

struct Maker {
    const char* label;
    const char* command;  // run in the source folder; {out} is the archive
    bool data_descriptors;
    bool zip64;
};

const Maker MAKERS[] = {
    {"zip_r", "zip -q -r {out} .", false, false},
    {"piped", "zip -q - text.txt random.bin sub/inner.txt | cat > {out}", true, false},
    {"zip64", "zip -q -r -fz {out} .", false, true},
};

void PrintTo(const Maker& m, std::ostream* out) { *out << m.label; }

std::string replace_out(std::string command, const std::string& out) {
    command.replace(command.find("{out}"), 5, shell_quote(out));
    return command;
}

// Every regular file of a tree, by relative path.
std::map<std::string, std::string> contents(const TempDir& dir, const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& path : dir.tree()) {
        if (!path.starts_with(folder + "/") || path.ends_with("/")) continue;
        out[path.substr(folder.size() + 1)] = testing::read_file(dir / path);
    }
    return out;
}

class DataInFront : public ::testing::TestWithParam<Maker> {};

TEST_P(DataInFront, ExtractsAsPythonsZipfileDoes) {
    const Maker& maker = GetParam();
    TempDir dir;
    ASSERT_EQ(run("mkdir -p " + shell_quote(dir / "src/sub")).status, 0);
    testing::write_file(dir / "src/text.txt", testing::text_like(300000, 1));
    testing::write_file(dir / "src/random.bin", testing::random_bytes(200000, 2));
    testing::write_file(dir / "src/sub/inner.txt", testing::text_like(5000, 3));
    auto made = run("cd " + shell_quote(dir / "src") + " && " + replace_out(maker.command, dir / "plain.zip"));
    ASSERT_EQ(made.status, 0) << made.output;
    std::string plain = testing::read_file(dir / "plain.zip");
    testing::write_file(dir / "stubbed.zip", testing::random_bytes(STUB_SIZE, 9) + plain);

    // The case must really be what it says.
    auto reader = Reader::open_path(dir / "plain.zip");
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_EQ(bool(reader->entries()[0].flags & format::FLAG_DATA_DESCRIPTOR), maker.data_descriptors);
    EXPECT_EQ(plain.find("PK\x06\x06") != std::string::npos, maker.zip64);

    auto python = run("python3 -c " + shell_quote(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    z.extractall(sys.argv[2])
)") + " " + shell_quote(dir / "stubbed.zip") + " " + shell_quote(dir / "python"));
    ASSERT_EQ(python.status, 0) << python.output;

    auto extracted = extract_archive(dir / "stubbed.zip", dir / "ours", {});
    ASSERT_TRUE(extracted.ok()) << extracted.error().message;
    auto theirs = contents(dir, "python");
    EXPECT_EQ(theirs.size(), 3u);
    EXPECT_EQ(contents(dir, "ours"), theirs);
    EXPECT_EQ(theirs["text.txt"], testing::read_file(dir / "src/text.txt"));
}

INSTANTIATE_TEST_SUITE_P(Makers, DataInFront, ::testing::ValuesIn(MAKERS),
                         [](const auto& test) { return std::string(test.param.label); });

// Bytes between the directory and the end record also make the end sit later than the offsets
// say; no directory header at the shifted place means the offsets stand, as Info-ZIP reads it.
TEST(DataInFrontNot, JunkBeforeTheEndRecordLeavesTheOffsetsAlone) {
    TempDir dir;
    std::string bytes = testing::assemble({testing::make_entry("a.txt", "first", 0),
                                           testing::make_entry("b.txt", testing::text_like(4000, 5), 8)});
    bytes.insert(bytes.size() - format::END_SIZE, std::string(100, 'j'));
    testing::write_file(dir / "junk.zip", bytes);
    // Info-ZIP warns and reads it; Python's zipfile, which always shifts, cannot.
    run("unzip -q -d " + shell_quote(dir / "unzipped") + " " + shell_quote(dir / "junk.zip"));
    EXPECT_EQ(testing::read_file(dir / "unzipped/b.txt"), testing::text_like(4000, 5));

    auto extracted = extract_archive(dir / "junk.zip", dir / "out", {});
    ASSERT_TRUE(extracted.ok()) << extracted.error().message;
    EXPECT_EQ(testing::read_file(dir / "out/a.txt"), "first");
    EXPECT_EQ(testing::read_file(dir / "out/b.txt"), testing::text_like(4000, 5));
}

}  // namespace
}  // namespace orvia::zip
