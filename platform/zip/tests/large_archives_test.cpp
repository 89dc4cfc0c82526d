// Entries past 4 GiB, written by Python and by us. Each test streams 4 GiB through Deflate (a
// few MiB on disk) and takes about 15 s on an idle machine, so ctest runs them on their own.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "platform/zip/reader.hpp"
#include "platform/zip/writer.hpp"
#include "platform/zip/tests/support.hpp"

namespace orvia::zip {
namespace {

using testing::TempDir;
using testing::run;
using testing::shell_quote;
using namespace std::chrono;

// Sizes past 4 GiB: Python streams 4 GiB + 3 bytes of zeros through Deflate (a few MiB on disk).
TEST(LargeArchives, PythonZip64BySizeReadBack) {
    TempDir dir;
    std::string archive = dir / "large.zip";
    auto made = run("python3 -c " + shell_quote(R"(
import sys, zipfile
block = bytes(64 << 20)
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.writestr('before.txt', b'first')
    with z.open('large.bin', 'w', force_zip64=True) as f:
        for _ in range(64):
            f.write(block)
        f.write(b'end')
    z.writestr('after.txt', b'last')
)") + " " + shell_quote(archive));
    ASSERT_EQ(made.status, 0) << made.output;
    auto reader = Reader::open_path(archive);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    ASSERT_EQ(reader->entries().size(), 3u);
    const EntryInfo& large = reader->entries()[1];
    EXPECT_TRUE(large.zip64);
    EXPECT_EQ(large.uncompressed_size, (4ull << 30) + 3);
    auto data = reader->open_entry(1);
    ASSERT_TRUE(data.ok()) << data.error().message;
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    std::string tail;
    while (true) {
        auto n = data->read(buffer.data(), buffer.size());
        ASSERT_TRUE(n.ok()) << n.error().message;
        if (*n == 0) break;
        total += *n;
        tail.assign(buffer.data() + (*n >= 3 ? *n - 3 : 0), std::min<std::size_t>(*n, 3));
    }
    EXPECT_EQ(total, (4ull << 30) + 3);
    EXPECT_EQ(tail, "end");
    for (auto [index, text] : {std::pair<std::size_t, std::string>{0, "first"}, {2, "last"}}) {
        auto small = reader->open_entry(index);
        ASSERT_TRUE(small.ok()) << small.error().message;
        auto n = small->read(buffer.data(), buffer.size());
        ASSERT_TRUE(n.ok()) << n.error().message;
        EXPECT_EQ(std::string(buffer.data(), *n), text);
    }
}

// A 4 GiB + 5 byte entry of zeros fed straight to the writer (a few MiB on disk), read back by
// Python. Decompressing all 4 GiB with another tool takes most of a minute on a busy machine, so
// the oracle reads the entry's first MiB and the entry after it.
TEST(LargeArchives, OurZip64SizesForAnEntryPast4GiB) {
    TempDir dir;
    std::uint64_t size = (4ull << 30) + 5;
    int fd = ::open((dir / "big.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    Writer writer(UniqueFd(fd), EntryOptions::at(system_clock::now()));
    ASSERT_TRUE(writer.start_entry("small-before.txt", 4).ok());
    ASSERT_TRUE(writer.write("head", 4).ok());
    ASSERT_TRUE(writer.start_entry("big.bin", size).ok());
    std::vector<char> zeros(4 << 20);
    for (std::uint64_t left = size; left > 0;) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(left, zeros.size()));
        ASSERT_TRUE(writer.write(zeros.data(), n).ok());
        left -= n;
    }
    ASSERT_TRUE(writer.start_entry("small.txt", 4).ok());
    ASSERT_TRUE(writer.write("tail", 4).ok());
    ASSERT_TRUE(writer.finish().ok());
    auto checked = run("python3 -c " + shell_quote(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    i = z.getinfo('big.bin')
    with z.open(i) as f:
        assert f.read(1 << 20) == bytes(1 << 20)
    print(i.file_size, i.compress_size < 1 << 30, z.read('small-before.txt').decode(), z.read('small.txt').decode())
)") + " " + shell_quote(dir / "big.zip"));
    EXPECT_EQ(checked.output, std::to_string(size) + " True head tail\n");
    auto info = run("zipinfo -v " + shell_quote(dir / "big.zip"));
    EXPECT_NE(info.output.find("4294967301 bytes"), std::string::npos) << info.output;
}

}  // namespace
}  // namespace orvia::zip
