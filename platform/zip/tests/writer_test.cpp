// Archives we write, checked by Info-ZIP unzip and zipinfo, bsdtar and Python's zipfile.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/zip/create.hpp"
#include "platform/zip/writer.hpp"
#include "platform/zip/tests/support.hpp"

namespace orvia::zip {
namespace {

using testing::TempDir;
using testing::run;
using testing::shell_quote;
using namespace std::chrono;

// Every entry of an archive as Python's zipfile sees it, one line each.
std::string python_listing(const std::string& archive) {
    // testzip reads all members and returns the first one with a bad CRC, so a damaged archive
    // shows up as a failed assert and a nonzero status. The script contains single quotes of its
    // own and must pass through shell_quote.
    auto listed = run("python3 -c " + shell_quote(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for i in z.infolist():
        print(i.filename, i.create_system, oct(i.external_attr >> 16), i.compress_type,
              '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time, i.flag_bits & 0x800, len(z.read(i)))
)") + " " + shell_quote(archive));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(listed.status, 0) << listed.output;
    return listed.output;
}

TEST(Writer, TreeOfRegularFilesCheckedByEveryTool) {
    TempDir dir;
    std::string src = dir / "src";
    run("mkdir -p " + shell_quote(src + "/empty") + " " + shell_quote(src + "/sub"));
    // One file whose name contains a backslash, not a folder "a"; the walk is expected to name it
    // "a/b".
    testing::write_file(src + "/a\\b", "backslash");
    testing::write_file(src + "/sub/x.txt", testing::text_like(100000, 4));
    testing::write_file(src + "/\xc3\xa9t\xc3\xa9.txt", "accent");
    // The two links, the FIFO and the empty folder must all be missing from the collected names
    // below.
    symlink("sub/x.txt", (src + "/file-link").c_str());
    symlink("sub", (src + "/folder-link").c_str());
    mkfifo((src + "/pipe").c_str(), 0600);

    std::vector<SourceFile> files;
    ASSERT_TRUE(collect_tree(src, src, files).ok());
    std::vector<std::string> names;
    for (auto& f : files) names.push_back(f.name);
    // A folder is read in no fixed order, so the names are sorted before comparing. Strings
    // compare as unsigned bytes, which puts the accented name last.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a/b", "sub/x.txt", "\xc3\xa9t\xc3\xa9.txt"}));

    // Neither "out" nor "deeper" exists yet, so this also checks that write_archive creates the
    // missing folders.
    std::string archive = dir / "out/deeper/tree.zip";
    auto moment = sys_days{2026y / 12 / 16} + 15h + 10min + 35s;
    std::vector<std::size_t> progress;
    auto written = write_archive(archive, files,
                                 {.on_progress = [&](const CreateProgress& p) { progress.push_back(p.index); },
                                  .time = moment});
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_EQ(*written, 3u);
    // Three files give four progress calls: index 3 equals the number of files and comes after the
    // last one.
    EXPECT_EQ(progress, (std::vector<std::size_t>{0, 1, 2, 3}));

    auto tested = run("unzip -t " + shell_quote(archive));
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;

    auto info = run("zipinfo " + shell_quote(archive));
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("-rw-r--r--  2.0 unx"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("defN 26-Dec-16 15:10 sub/x.txt"), std::string::npos) << info.output;

    // -O sends the content to standard output, so nothing is unpacked into the working folder.
    auto bsdtar = run("bsdtar -xOf " + shell_quote(archive) + " a/b");
    EXPECT_EQ(bsdtar.output, "backslash");

    std::string listing = python_listing(archive);
    // The fields are name, system (3 is Unix), mode, method (8 is Deflate), time, UTF-8 flag and
    // size. The 35 seconds come back as 34 because DOS time counts in steps of two. The flag 0x800
    // prints as 2048 and is set just for the name with bytes outside ASCII.
    for (const char* line : {"a/b 3 0o100644 8 2026-12-16 15:10:34 0 9\n",
                             "sub/x.txt 3 0o100644 8 2026-12-16 15:10:34 0 100000\n",
                             "\xc3\xa9t\xc3\xa9.txt 3 0o100644 8 2026-12-16 15:10:34 2048 6\n"})
        EXPECT_NE(listing.find(line), std::string::npos) << listing;
}

// Names that extraction would refuse are never written: climbing out, or absolute, once each
// backslash of a file name became "/".
TEST(Writer, UnsafeNamesAreRefused) {
    // A backslash is an ordinary character in a Linux file name, so each file is a single name on
    // disk and turns into several path parts when collected. What counts is a part that is exactly
    // "..": "..x" and "x.." pass.
    struct Case {
        const char* folder;
        const char* file;
        const char* error;  // empty: the name is accepted
    } cases[] = {
        {"", "..\\x", "unsafe ZIP entry name: ../x"},
        {"sub", "..\\..\\x", "unsafe ZIP entry name: sub/../../x"},
        {"sub/deeper", "..\\..\\..\\x", "unsafe ZIP entry name: sub/deeper/../../../x"},
        {"", "\\abs", "unsafe ZIP entry name: /abs"},
        // Extraction would write "sub/../x" over "x": a ".." after either separator is refused.
        {"sub", "..\\x", "unsafe ZIP entry name: sub/../x"},
        {"sub", "x\\..\\y", "unsafe ZIP entry name: sub/x/../y"},
        {"", "a\\b", ""},
        {"sub", "..x", ""},
        {"sub", "x..\\y", ""},
    };
    // A fresh tree per case holds one file, so an error can come from that name alone.
    for (const auto& c : cases) {
        TempDir dir;
        std::string folder = dir / (std::string("src/") + c.folder);
        run("mkdir -p " + shell_quote(folder));
        testing::write_file(folder + "/" + c.file, "up");
        std::vector<SourceFile> files;
        auto collected = collect_tree(dir / "src", dir / "src", files);
        if (*c.error) {
            ASSERT_FALSE(collected.ok()) << c.file;
            EXPECT_EQ(collected.error().message, c.error);
        } else {
            // The text after << is evaluated just when the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(collected.ok()) << c.file << ": " << collected.error().message;
        }
    }
}

TEST(Writer, ArchiveInsideItsOwnSourceLeavesItselfOut) {
    TempDir dir;
    std::string src = dir / "src";
    run("mkdir -p " + shell_quote(src));
    testing::write_file(src + "/one.txt", "1");
    testing::write_file(src + "/self.zip", std::string(100000, 'x'));  // an older archive
    std::vector<SourceFile> files;
    ASSERT_TRUE(collect_tree(src, src, files).ok());
    // The walk lists the old archive like any other file. It is write_archive that must recognise
    // its own output and skip it, which is why one entry is written from two files.
    ASSERT_EQ(files.size(), 2u);
    auto written = write_archive(src + "/self.zip", files, {});
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_EQ(*written, 1u);
    std::string listing = python_listing(src + "/self.zip");
    EXPECT_NE(listing.find("one.txt"), std::string::npos);
    EXPECT_EQ(listing.find("self.zip"), std::string::npos) << listing;
}

TEST(Writer, ErrorTexts) {
    TempDir dir;
    // A plain file standing where a folder is needed. As a middle part of the output path it gives
    // "Not a directory"; as the output folder itself it gives "File exists". The error numbers are
    // those of Linux.
    testing::write_file(dir / "file", "");
    // This source is listed by hand and does not exist, so the failure comes from opening it, not
    // from a walk.
    std::vector<SourceFile> missing{{dir / "gone.txt", "gone.txt"}};
    struct Case {
        std::string output;
        std::vector<SourceFile> files;
        std::string error;
    } cases[] = {
        {dir / "file/sub/out.zip", {},
         "Failed to create output directory \"" + dir / "file/sub" + "\": Not a directory (os error 20)"},
        {dir / "file/out.zip", {},
         "Failed to create output directory \"" + dir / "file" + "\": File exists (os error 17)"},
        {dir.path(), {}, "Failed to create ZIP file " + dir.path() + ": Is a directory (os error 21)"},
        {dir / "a.zip", missing,
         "Failed to open file \"" + dir / "gone.txt" + "\": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto written = write_archive(c.output, c.files, {});
        ASSERT_FALSE(written.ok()) << c.output;
        EXPECT_EQ(written.error().message, c.error);
    }
}

// DOS dates run from 1980 to 2107. The 1970 moment must come out as the first of them and the 2200
// moment as the last, which zipinfo prints with the year as "07".
TEST(Writer, DosTimeIsUtcAndClamped) {
    struct Case {
        sys_seconds moment;
        const char* zipinfo;  // as zipinfo prints the entry's time
    } cases[] = {
        {sys_days{2026y / 12 / 16} + 15h + 10min + 35s, "26-Dec-16 15:10"},
        {sys_days{1970y / 1 / 1}, "80-Jan-01 00:00"},
        {sys_days{2200y / 6 / 1}, "07-Dec-31 23:59"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        testing::write_file(dir / "f", "x");
        auto written = write_archive(dir / "t.zip", {{dir / "f", "f"}}, {.time = c.moment});
        ASSERT_TRUE(written.ok());
        auto info = run("zipinfo " + shell_quote(dir / "t.zip") + " f");
        EXPECT_NE(info.output.find(c.zipinfo), std::string::npos) << info.output;
    }
}

TEST(Writer, Zip64EndRecordOnlyPastTheCountLimit) {
    // 65535 is the largest count the 16-bit field of the classic end record can hold; one entry
    // more needs the ZIP64 records.
    for (std::size_t count : {std::size_t(65535), std::size_t(65536)}) {
        TempDir dir;
        int fd = ::open((dir / "many.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        Writer writer(UniqueFd(fd), EntryOptions::at(system_clock::now()));
        // Each entry's text is its own index, so reading the last one back shows that its
        // directory record points at the right data. No finish_entry is needed in the loop:
        // start_entry ends the entry before it, and finish ends the last.
        for (std::size_t i = 0; i < count; ++i) {
            std::string text = std::to_string(i);
            ASSERT_TRUE(writer.start_entry("n/" + text, text.size()).ok());
            ASSERT_TRUE(writer.write(text.data(), text.size()).ok());
        }
        ASSERT_TRUE(writer.finish().ok());
        // The script looks for the ZIP64 end signature in the last 200 bytes. That is enough, as
        // the ZIP64 end record, its locator and the classic end record take 56 + 20 + 22 = 98
        // bytes.
        auto checked = run("python3 -c " + shell_quote(R"(
import sys, zipfile
data = open(sys.argv[1], 'rb').read()
with zipfile.ZipFile(sys.argv[1]) as z:
    names = z.namelist()
    assert len(names) == int(sys.argv[2]), len(names)
    assert z.read(names[-1]).decode() == str(len(names) - 1)
print('zip64' if b'PK\x06\x06' in data[-200:] else 'classic')
)") + " " + shell_quote(dir / "many.zip") + " " + std::to_string(count));
        EXPECT_EQ(checked.status, 0) << checked.output;
        EXPECT_EQ(checked.output, count > 65535 ? "zip64\n" : "classic\n");
        if (count > 65535) {
            auto tested = run("unzip -tq " + shell_quote(dir / "many.zip"));
            // The output is cut because a broken archive of this size could print a line for each
            // of its entries.
            EXPECT_EQ(tested.status, 0) << tested.output.substr(0, 2000);
        }
    }
}

}  // namespace
}  // namespace orvia::zip
