// open_path and reveal_in_dir through the opener plugin (a stand-in program, a stand-in file
// manager on a private bus), and the ZIP commands, checked with Info-ZIP and Python's zipfile.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shell/plugins/support/spawn.hpp"
#include "platform/zip/create.hpp"
#include "platform/zip/writer.hpp"
#include "plugins/misc/tests/fixture.hpp"

namespace orvia::misc::testing {
namespace {

using ::testing::HasSubstr;

// Folds a program's result into one string: its output, then "exit N" if the code was not zero, or
// "failed: " and the reason if it could not be run. One comparison thus covers output and exit
// code, and a silent success is the empty string.
std::string run(const std::vector<std::string>& argv) {
    auto ran = shell::stock::run_program(argv, std::chrono::seconds(30));
    if (!ran) return "failed: " + ran.error().message;
    return ran->out + (ran->exit_code == 0 ? "" : "exit " + std::to_string(ran->exit_code));
}

TEST_F(MiscTest, OpenPathOpensOnlyWhatExistsAndCreatesTheFolderWhenAsked) {
    // Neither new nor new/folder exists yet, so the missing parents have to be created too.
    ASSERT_TRUE(misc("open_path", {{"path", at("new/folder")}, {"create", true}}));
    EXPECT_TRUE(fs::is_directory(work / "new/folder"));
    driver->pump_until([&] { return fs::exists(home / "opened"); });
    EXPECT_EQ(slurp(home / "opened"), at("new/folder") + "\n");

    EXPECT_EQ(error_of("open_path", {{"path", at("absent")}}),
              "Failed to open path " + at("absent") + ": No such file or directory (os error 2)");
    // A null create counts as not given: the error is the same and no folder is made.
    EXPECT_EQ(error_of("open_path", {{"path", at("absent")}, {"create", nullptr}}),
              "Failed to open path " + at("absent") + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(work / "absent"));
    // A web address is looked up like any other path and fails as a missing file instead of
    // reaching the opener.
    EXPECT_EQ(error_of("open_path", {{"path", "https://orvia.test/"}}),
              "Failed to open path https://orvia.test/: No such file or directory (os error 2)");
    // Asking for creation does not help an empty path, which still fails at the opening step.
    EXPECT_EQ(error_of("open_path", {{"path", ""}, {"create", true}}), "Failed to open path : No such file or directory (os error 2)");
    spill(work / "blocker", "");
    // The parent is a regular file, so the failure comes from making the folder (error 20), and
    // the message names that step rather than the opening.
    EXPECT_EQ(error_of("open_path", {{"path", at("blocker/x")}, {"create", true}}),
              "Failed to create directory " + at("blocker/x") + ": Not a directory (os error 20)");
}

class MissingOpener : public MiscTest {
protected:
    // Set in the constructor because gtest runs it before SetUp.
    MissingOpener() { opener_program = "/nonexistent/xdg-open"; }
};

TEST_F(MissingOpener, AnOpenerThatCannotStartIsAnError) {
    // The document exists, so "No such file" can only be about the opener program, although the
    // message names the document.
    spill(work / "doc.txt", "");
    EXPECT_EQ(error_of("open_path", {{"path", at("doc.txt")}}),
              "Failed to open path " + at("doc.txt") + ": No such file or directory (os error 2)");
}

TEST_F(MiscTest, RevealOfAMissingPathIsAnError) {
    EXPECT_EQ(error_of("reveal_in_dir", {{"path", at("missing")}}),
              "Failed to reveal path " + at("missing") + ": No such file or directory (os error 2)");
    // The length is given because a plain literal would end at the NUL. Such a path gets its own
    // message and not a system error number.
    EXPECT_EQ(error_of("reveal_in_dir", {{"path", at("a") + std::string("\0", 1)}}),
              "Failed to reveal path " + at("a") + std::string("\0", 1) + ": file name contained an unexpected NUL byte");
}

TEST_F(MiscTest, ZipDirectoryPacksRegularFilesThatOtherToolsRead) {
    fs::create_directories(work / "src/empty");
    fs::create_directories(work / "src/sub");
    spill(work / "src/top.txt", "top");
    spill(work / "src/sub/deep.txt", std::string(100000, 'z'));
    // One file whose name contains a backslash, not a file b in a folder a. The archive lists it
    // as a/b.
    spill(work / "src/a\\b", "backslash");
    fs::create_symlink(work / "src/top.txt", work / "src/file-link");
    fs::create_symlink(work / "src/sub", work / "src/folder-link");
    // The source itself may be a link and is followed, while the two links inside it are left out
    // of the archive.
    fs::create_symlink(work / "src", work / "src-link");

    // Neither out nor out/nested exists, so the command has to create them.
    const std::string output = at("out/nested/archive.zip");
    EXPECT_EQ(misc("zip_directory", {{"sourceDir", at("src-link")}, {"outputZipPath", output}}).value(),
              shell::JsonValue(output));
    EXPECT_THAT(run({"unzip", "-t", output}), HasSubstr("No errors detected"));
    // The upper 16 bits of external_attr hold the Unix mode. The last column tells whether an
    // entry has the same time as the first one.
    const std::string listed = run({"python3", "-c",
                                    "import sys, zipfile\n"
                                    "for i in sorted(zipfile.ZipFile(sys.argv[1]).infolist(), key=lambda i: i.filename):\n"
                                    "  print(i.filename, oct(i.external_attr >> 16), i.date_time == zipfile.ZipFile(sys.argv[1]).infolist()[0].date_time)\n",
                                    output});
    // Mode 0o100644 is a regular file with 0644 bits. The empty folder has no entry, and neither
    // have the links.
    EXPECT_EQ(listed, "a/b 0o100644 True\nsub/deep.txt 0o100644 True\ntop.txt 0o100644 True\n");

    EXPECT_EQ(error_of("zip_directory", {{"sourceDir", at("src/top.txt")}, {"outputZipPath", at("x.zip")}}),
              "Source is not a directory: " + at("src/top.txt"));
    fs::create_directories(work / "climb");
    // A single file named ..\x inside climb. With the backslash turned into a slash it would be
    // the entry ../x, so the name has to be checked after that change.
    spill(work / "climb/..\\x", "");
    EXPECT_EQ(error_of("zip_directory", {{"sourceDir", at("climb")}, {"outputZipPath", at("y.zip")}}),
              "unsafe ZIP entry name: ../x");
    EXPECT_FALSE(fs::exists(work / "y.zip"));
    fs::create_directories(work / "climb-deeper/sub");
    // Here the climb starts below the top: sub, back to the root, then one above it. The check
    // must therefore look at the whole relative name, not just its beginning.
    spill(work / "climb-deeper/sub/..\\..\\x", "");
    EXPECT_EQ(error_of("zip_directory", {{"sourceDir", at("climb-deeper")}, {"outputZipPath", at("z.zip")}}),
              "unsafe ZIP entry name: sub/../../x");
    EXPECT_FALSE(fs::exists(work / "z.zip"));
}

// The archive one streaming writer makes of `files`, with the time stamp read from `made`
// (the commands stamp the moment they run).
std::string sequential_archive(const std::string& made, const std::vector<zip::SourceFile>& files,
                               const std::string& path) {
    const std::string bytes = slurp(made);
    zip::EntryOptions options;
    // A ZIP file starts with the first entry's local header, which has the time at byte 10 and the
    // date at byte 12, low byte first: 0x34 0x12 reads as 0x1234. The cast to uint8_t keeps a
    // negative char from filling the upper bits.
    options.dos_time = std::uint16_t(std::uint8_t(bytes.at(10)) | std::uint8_t(bytes.at(11)) << 8);
    options.dos_date = std::uint16_t(std::uint8_t(bytes.at(12)) | std::uint8_t(bytes.at(13)) << 8);
    zip::Writer writer(zip::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)), options);
    for (const auto& file : files) {
        zip::UniqueFd in(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
        // EXPECT and not ASSERT, because a function that returns a string cannot use ASSERT.
        EXPECT_TRUE(writer.start_entry(file.name, fs::file_size(file.path)));
        EXPECT_TRUE(writer.copy_from(in.get()));
        EXPECT_TRUE(writer.finish_entry());
    }
    // Must come before the file is read back, since the central directory at the end of the
    // archive is written last.
    EXPECT_TRUE(writer.finish());
    return slurp(path);
}

// Output has to be byte for byte what one writer makes entry after entry, so neither the order of
// entries nor the compressed data may depend on how the work was divided.
TEST_F(MiscTest, ZipCommandsCompressInParallelToTheSequentialArchive) {
    fs::create_directories(work / "src/sub");
    std::string text, noise;
    // A line is at most 24 bytes, so 3 MiB takes about 131,700 rounds and i * 7919 reaches some
    // 1.04 billion, still within int. A text more than twice as long would overflow it.
    for (int i = 0; text.size() < (3u << 20); ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the archive\n";
    // Unsigned, so the product may wrap. The cast keeps eight bits from the middle of it.
    for (unsigned i = 0; noise.size() < (1u << 20); ++i) noise.push_back(char((i * 2654435761u) >> 13));
    for (int i = 0; i < 12; ++i) {
        const std::string name = "f" + std::to_string(10 + i) + (i % 2 ? ".txt" : ".bin");
        // Sizes run from nothing (i = 0) to 2.75 MiB (i = 11, 11 << 18), within the 3 MiB of text.
        // Counting from 10 gives every name two digits, so name order is also number order.
        spill(work / "src" / name, i % 2 ? text.substr(0, std::size_t(i) << 18) : noise.substr(0, std::size_t(i) << 16));
        spill(work / "src/sub" / name, text.substr(std::size_t(i) * 1000, 5000));
    }
    const std::string tree = at("tree.zip"), recent = at("recent.zip");
    ASSERT_TRUE(misc("zip_directory", {{"sourceDir", at("src")}, {"outputZipPath", tree}}));
    ASSERT_TRUE(misc("create_recent_files_zip", {{"sourceDir", at("src")}, {"outputPath", recent}, {"lookbackDays", 1}}));

    std::vector<zip::SourceFile> listed;
    ASSERT_TRUE(zip::collect_tree(at("src"), at("src"), listed));
    // Twelve files at the top and twelve in sub.
    ASSERT_EQ(listed.size(), 24u);
    // EXPECT_TRUE on the comparison, since EXPECT_EQ would print megabytes of binary on a
    // mismatch.
    EXPECT_TRUE(slurp(tree) == sequential_archive(tree, listed, at("tree-sequential.zip")));

    // Built by hand because this command takes only the files directly in the folder, in name
    // order, and collect_tree also goes into sub.
    std::vector<zip::SourceFile> top;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "f" + std::to_string(10 + i) + (i % 2 ? ".txt" : ".bin");
        top.push_back({at("src/" + name), name});
    }
    EXPECT_TRUE(slurp(recent) == sequential_archive(recent, top, at("recent-sequential.zip")));
    EXPECT_THAT(run({"unzip", "-tq", recent}), HasSubstr("No errors detected"));
}

TEST_F(MiscTest, ZipWrittenInsideItsOwnSourceLeavesItselfOut) {
    fs::create_directories(work / "src");
    spill(work / "src/a.txt", "a");
    const std::string output = at("src/self.zip");
    ASSERT_TRUE(misc("zip_directory", {{"sourceDir", at("src")}, {"outputZipPath", output}}));
    ASSERT_TRUE(misc("zip_directory", {{"sourceDir", at("src")}, {"outputZipPath", output}}));  // now it exists
    EXPECT_EQ(run({"zipinfo", "-1", output}), "a.txt\n");
}

TEST_F(MiscTest, RecentFilesZipTakesTopLevelFilesFromTheCutoffOn) {
    fs::create_directories(work / "src/sub");
    const std::time_t now = std::time(nullptr);
    // Writes a file and then sets its access and modification times. The order matters, as writing
    // would set the modification time to now again.
    auto touch = [&](const std::string& name, std::time_t when) {
        spill(work / "src" / name, name);
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, at("src/" + name).c_str(), times, 0), 0);
    };
    touch("b-new.txt", now);
    touch("a-new.txt", now - 3600);
    // Ten seconds more than two days old, well outside the one day asked for.
    touch("old.txt", now - 2 * 86400 - 10);
    // Recent, but in a subfolder, so it must not appear in the list.
    touch("sub/recent.txt", now);
    touch("c\\back.txt", now);

    const std::string output = at("recent.zip");
    EXPECT_EQ(misc("create_recent_files_zip", {{"sourceDir", at("src")}, {"outputPath", output}, {"lookbackDays", 1}}).value(),
              shell::JsonValue(output));
    // Sorted by name, though b-new was made before a-new. The backslash becomes an underscore
    // here, where zip_directory makes it a slash.
    EXPECT_EQ(run({"zipinfo", "-1", output}), "a-new.txt\nb-new.txt\nc_back.txt\n");
    EXPECT_THAT(run({"unzip", "-t", output}), HasSubstr("No errors detected"));

    // The folder is missing too, so this also shows that lookback_days is checked before the
    // source.
    EXPECT_EQ(error_of("create_recent_files_zip", {{"sourceDir", at("none")}, {"outputPath", output}, {"lookbackDays", 0}}),
              "lookback_days must be greater than 0");
    EXPECT_EQ(error_of("create_recent_files_zip", {{"sourceDir", at("none")}, {"outputPath", output}, {"lookbackDays", 1}}),
              "Source directory does not exist: " + at("none"));
    EXPECT_EQ(error_of("create_recent_files_zip", {{"sourceDir", at("src/old.txt")}, {"outputPath", output}, {"lookbackDays", 1}}),
              "Source path is not a directory: " + at("src/old.txt"));
    fs::create_directories(work / "stale");
    // touch works below src, so the leading .. leads to the stale folder just created beside it.
    touch("../stale/s.txt", now - 5 * 86400);
    EXPECT_EQ(error_of("create_recent_files_zip", {{"sourceDir", at("stale")}, {"outputPath", output}, {"lookbackDays", 2}}),
              "No files modified within the last 2 days in " + at("stale"));
}

TEST_F(MiscTest, ExtractZipWritesEveryEntryInsideTheDestinationOnly) {
    fs::create_directories(work / "made");
    spill(work / "made/one.txt", "one");
    spill(work / "made/two.bin", std::string(5000, '\x02'));
    const std::string made = at("made.zip");
    // The second zip call replaces two.bin with a bzip2 entry, so extraction has to handle that
    // method as well. An empty result means that both calls were silent and succeeded.
    ASSERT_EQ(run({"sh", "-c", "cd " + at("made") + " && zip -q -r " + made + " . && zip -q -Z bzip2 " + made + " two.bin"}), "");
    EXPECT_EQ(misc("extract_zip", {{"zipPath", made}, {"destDir", at("out/deep")}}).value(), shell::JsonValue(at("out/deep")));
    EXPECT_EQ(slurp(work / "out/deep/one.txt"), "one");
    EXPECT_EQ(slurp(work / "out/deep/two.bin"), std::string(5000, '\x02'));

    // An entry that climbs out: refused, and nothing lands beside the destination.
    {
        // The writer takes names as they come, which makes it possible to build this archive here.
        // The block closes the file before it is extracted.
        int fd = ::open(at("climb.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        zip::Writer writer{zip::UniqueFd(fd), zip::EntryOptions::at(std::chrono::system_clock::now())};
        // From target, a/../../escaped.txt goes into a, back, and then up into the work folder.
        // The harmless entry comes first to show what happens to files already written.
        for (const char* name : {"fine.txt", "a/../../escaped.txt"}) {
            ASSERT_TRUE(writer.start_entry(name, 2));
            ASSERT_TRUE(writer.write("hi", 2));
            ASSERT_TRUE(writer.finish_entry());
        }
        ASSERT_TRUE(writer.finish());
    }
    EXPECT_EQ(error_of("extract_zip", {{"zipPath", at("climb.zip")}, {"destDir", at("target")}}),
              "Unsafe filename in archive: a/../../escaped.txt");
    // Entries are written in order and the refusal does not undo them: fine.txt stays, and not
    // even the folder a is made.
    EXPECT_EQ(names_in(work / "target"), std::vector<std::string>{"fine.txt"});
    EXPECT_FALSE(fs::exists(work / "escaped.txt"));

    spill(work / "garbage.zip", "not an archive at all");
    // Only the beginning is compared, leaving the reason that follows open.
    EXPECT_THAT(error_of("extract_zip", {{"zipPath", at("garbage.zip")}, {"destDir", at("g")}}),
                ::testing::StartsWith("Failed to read ZIP archive: "));
    EXPECT_EQ(error_of("extract_zip", {{"zipPath", at("none.zip")}, {"destDir", at("g")}}),
              "Failed to open ZIP file: No such file or directory (os error 2)");
    // Neither failure made the destination, so the archive has to be opened and read before the
    // folder is created.
    EXPECT_FALSE(fs::exists(work / "g"));
}

}  // namespace
}  // namespace orvia::misc::testing
