// Archives written by other tools read back by our reader, byte for byte.
#include <gtest/gtest.h>

#include <map>

#include "platform/zip/reader.hpp"
#include "platform/zip/tests/support.hpp"

namespace orvia::zip {
namespace {

using testing::TempDir;
using testing::run;
using testing::shell_quote;

// name -> decompressed content, also checking what each entry says about itself.
std::map<std::string, std::string> read_all(const std::string& path, std::vector<EntryInfo>* infos = nullptr,
                                            std::uint64_t max_size = 1u << 30) {
    auto archive = Reader::open_path(path);
    EXPECT_TRUE(archive.ok()) << (archive.ok() ? "" : archive.error().message);
    std::map<std::string, std::string> out;
    if (!archive) return out;
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
        if (archive->entries()[i].uncompressed_size > max_size) continue;
        auto entry = archive->open_entry(i);
        EXPECT_TRUE(entry.ok()) << archive->entries()[i].name << ": " << entry.error().message;
        if (!entry) continue;
        std::string data;
        char buffer[7000];  // not a power of two, to cross chunk edges
        while (true) {
            auto n = entry->read(buffer, sizeof buffer);
            EXPECT_TRUE(n.ok()) << archive->entries()[i].name << ": " << n.error().message;
            if (!n || *n == 0) break;
            data.append(buffer, *n);
        }
        out[archive->entries()[i].name] = data;
    }
    if (infos) *infos = archive->entries();
    return out;
}

struct Tree {
    TempDir dir;
    std::map<std::string, std::string> files{
        {"text.txt", testing::text_like(300000, 1)},
        {"random.bin", testing::random_bytes(200000, 2)},
        {"empty", ""},
        {"sub/inner.txt", testing::text_like(5000, 3)},
    };
    Tree() {
        run("mkdir -p " + shell_quote(dir / "src/sub"));
        for (auto& [name, data] : files) testing::write_file(dir / ("src/" + name), data);
    }
};

struct InfoZipCase {
    const char* label;
    const char* options;
    std::uint16_t method;  // of the text file
};

class InfoZipArchives : public ::testing::TestWithParam<InfoZipCase> {};

TEST_P(InfoZipArchives, ReadBackByteExact) {
    Tree tree;
    std::string archive = tree.dir / "out.zip";
    auto made = run("cd " + shell_quote(tree.dir / "src") + " && zip -q -r " + GetParam().options +
                    " " + shell_quote(archive) + " .");
    ASSERT_EQ(made.status, 0) << made.output;
    std::vector<EntryInfo> infos;
    auto contents = read_all(archive, &infos);
    for (auto& [name, data] : tree.files) {
        ASSERT_TRUE(contents.count(name)) << name;
        EXPECT_EQ(contents[name], data) << name;
    }
    for (const auto& info : infos) {
        if (info.name == "sub/") {
            EXPECT_TRUE(info.is_folder());
        }
        if (info.name == "text.txt") {
            EXPECT_EQ(info.method, GetParam().method);
            EXPECT_EQ(info.unix_mode(), 0100644u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, InfoZipArchives,
                         ::testing::Values(InfoZipCase{"stored", "-0", 0}, InfoZipCase{"deflate", "", 8},
                                           InfoZipCase{"bzip2", "-Z bzip2", 12}),
                         [](const auto& test) { return std::string(test.param.label); });

TEST(ForeignArchives, InfoZipStreamedToAPipeUsesDataDescriptors) {
    Tree tree;
    std::string archive = tree.dir / "piped.zip";
    auto made = run("cd " + shell_quote(tree.dir / "src") + " && zip -q - text.txt random.bin | cat > " +
                    shell_quote(archive));
    ASSERT_EQ(made.status, 0) << made.output;
    std::vector<EntryInfo> infos;
    auto contents = read_all(archive, &infos);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_TRUE(infos[0].flags & 8) << "zip wrote no data descriptor; the case tests nothing";
    EXPECT_EQ(contents["text.txt"], tree.files["text.txt"]);
    EXPECT_EQ(contents["random.bin"], tree.files["random.bin"]);
}

// This libarchive cannot write Zstandard entries, so the entry is assembled from libzstd's own
// output and bsdtar confirms that the archive is sound before our reader is asked.
TEST(ForeignArchives, ZstandardEntryReadByBsdtarAndByUs) {
    TempDir dir;
    std::string content = testing::text_like(400000, 9);
    std::string archive = dir / "zstd.zip";
    testing::write_file(archive, testing::assemble({testing::make_entry("z.txt", content, 93),
                                                    testing::make_entry("s.txt", "small", 0)}));
    auto extracted = run("bsdtar -xOf " + shell_quote(archive) + " z.txt");
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    ASSERT_EQ(extracted.output, content) << "bsdtar does not read the assembled archive";
    auto contents = read_all(archive);
    EXPECT_EQ(contents["z.txt"], content);
    EXPECT_EQ(contents["s.txt"], "small");
}

TEST(ForeignArchives, PythonZip64ByCount) {
    TempDir dir;
    std::string archive = dir / "many.zip";
    auto made = run("python3 -c " + shell_quote(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(70000):
        z.writestr('f/%05d' % i, str(i))
)") + " " + shell_quote(archive));
    ASSERT_EQ(made.status, 0) << made.output;
    auto contents = read_all(archive);
    ASSERT_EQ(contents.size(), 70000u);
    EXPECT_EQ(contents["f/00000"], "0");
    EXPECT_EQ(contents["f/69999"], "69999");
}

TEST(ForeignArchives, NamesWithoutTheUtf8FlagAreCp437) {
    std::string all;
    for (int c = 0x80; c < 0x100; ++c) all.push_back(char(c));
    auto expected = run("python3 -c " + shell_quote("import sys; sys.stdout.write(bytes(range(0x80, 0x100)).decode('cp437'))"));
    ASSERT_EQ(expected.status, 0);
    EXPECT_EQ(cp437_to_utf8(all), expected.output);
    EXPECT_EQ(cp437_to_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace orvia::zip
