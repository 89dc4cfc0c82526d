// File reads, queries and writes through the real command bridge, on real files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/misc/tests/fixture.hpp"

namespace orvia::misc::testing {
namespace {

using ::testing::UnorderedElementsAre;

const std::string NUL_PATH = std::string("a\0b", 3);

TEST_F(MiscTest, ReadTextFileGivesTheExactTextOrTheReasonItCannot) {
    spill(work / "bom.txt", "\xEF\xBB\xBFline\r\n");
    spill(work / "empty.txt", "");
    spill(work / "binary.bin", "\xFF\xFE");
    ::mkfifo(at("fifo").c_str(), 0600);
    struct Case {
        std::string path;
        std::optional<std::string> text;
        std::string error;
    };
    const std::vector<Case> cases{
        {at("bom.txt"), "\xEF\xBB\xBFline\r\n", ""},
        {at("empty.txt"), "", ""},
        {at("binary.bin"), {}, "Failed to read file " + at("binary.bin") + ": stream did not contain valid UTF-8"},
        {work.path().string(), {}, "Failed to read file " + work.path().string() + ": Is a directory (os error 21)"},
        {at("missing"), {}, "Failed to read file " + at("missing") + ": No such file or directory (os error 2)"},
        {at("bom.txt/x"), {}, "Failed to read file " + at("bom.txt/x") + ": Not a directory (os error 20)"},
        {NUL_PATH, {}, "Failed to read file " + NUL_PATH + ": file name contained an unexpected NUL byte"},
        // A FIFO never holds a pool thread: nobody writes to it.
        {at("fifo"), {}, "Failed to read file " + at("fifo") + ": \"" + at("fifo") + "\" is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = misc("read_text_file", {{"path", c.path}});
        if (c.text) {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(*reply, shell::JsonValue(*c.text));
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message, c.error);
        }
    }
}

TEST_F(MiscTest, BatchReadKeepsEveryReadableFileUnderItsPathAsSent) {
    spill(work / "a.txt", "alpha");
    spill(work / "bad.txt", "\xFF");
    auto reply = misc("batch_read_text_files",
                      {{"paths", {at("a.txt"), at("missing.txt"), at("bad.txt"), work.path().string(), at("a.txt"),
                                  (work.path() / "." / "a.txt").string()}}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, (shell::JsonValue{{at("a.txt"), "alpha"}, {(work.path() / "." / "a.txt").string(), "alpha"}}));
    EXPECT_EQ(misc("batch_read_text_files", {{"paths", nlohmann::json::array()}}).value(), shell::JsonValue::object());
}

TEST_F(MiscTest, StatusQueriesTellMissingFromOtherFailures) {
    spill(work / "file.txt", "12345");
    fs::create_directory(work / "folder");
    fs::create_symlink(work / "gone", work / "dangling");
    fs::create_symlink(work / "folder", work / "folder-link");
    ::mkfifo(at("fifo").c_str(), 0600);
    // Each answer as text: the JSON result, or the error.
    auto answer = [&](std::string_view command, const std::string& path) {
        auto reply = misc(command, {{"path", path}});
        return reply ? reply->dump() : reply.error().message;
    };
    struct Case {
        std::string path;
        std::string size;
        std::string kind;
        bool exists;
    };
    const std::string enotdir = ": Not a directory (os error 20)";
    const std::string nul = ": file name contained an unexpected NUL byte";
    struct stat folder_status {};
    ::stat(at("folder").c_str(), &folder_status);
    const std::string folder_size = std::to_string(folder_status.st_size);  // the folder's own size
    const std::vector<Case> cases{
        {at("file.txt"), "5", R"("file")", true},
        {at("missing"), "0", R"("missing")", false},
        {at("dangling"), "0", R"("missing")", false},
        {at("folder-link"), folder_size, R"("directory")", true},
        {at("fifo"), "0", R"("file")", true},
        {at("file.txt/x"), "Failed to get file metadata " + at("file.txt/x") + enotdir,
         "Failed to stat path " + at("file.txt/x") + enotdir, false},
        {NUL_PATH, "Failed to get file metadata " + NUL_PATH + nul, "Failed to stat path " + NUL_PATH + nul, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(answer("get_file_size", c.path), c.size);
        EXPECT_EQ(answer("get_path_kind", c.path), c.kind);
        EXPECT_EQ(answer("path_exists", c.path), c.exists ? "true" : "false");
    }
}

TEST_F(MiscTest, ListDirGivesNamesUnsortedWithoutDotsAndWithoutNonUtf8Names) {
    fs::create_directory(work / "d");
    for (const char* name : {"b", "a", ".hidden", "bad\xFF"}) spill(work / "d" / name, "");
    auto listed = misc("list_dir", {{"path", at("d")}});
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_THAT(listed->get<std::vector<std::string>>(), UnorderedElementsAre("a", "b", ".hidden"));
    EXPECT_EQ(error_of("list_dir", {{"path", at("d/a")}}), "Failed to read directory " + at("d/a") + ": Not a directory (os error 20)");
    EXPECT_EQ(error_of("list_dir", {{"path", at("none")}}),
              "Failed to read directory " + at("none") + ": No such file or directory (os error 2)");
}

TEST_F(MiscTest, EnsureDirCreatesEveryMissingFolderAndNamesWhatStandsInTheWay) {
    EXPECT_EQ(misc("ensure_dir", {{"path", ""}}).value(), shell::JsonValue(nullptr));
    ASSERT_TRUE(misc("ensure_dir", {{"path", at("x/y/z/")}}));
    EXPECT_TRUE(fs::is_directory(work / "x/y/z"));
    EXPECT_EQ(mode_of(work / "x/y"), 0777u & ~current_umask());
    EXPECT_TRUE(misc("ensure_dir", {{"path", at("x/y")}}));
    spill(work / "file", "");
    EXPECT_EQ(error_of("ensure_dir", {{"path", at("file/sub")}}),
              "Failed to create directory " + at("file/sub") + ": Not a directory (os error 20)");
    EXPECT_EQ(error_of("ensure_dir", {{"path", at("file")}}), "Failed to create directory " + at("file") + ": File exists (os error 17)");
}

TEST_F(MiscTest, HomeDirFallsBackToTheUserDatabaseWhenHomeIsEmpty) {
    EXPECT_EQ(misc("get_home_dir").value(), shell::JsonValue(home.path().string()));
    ::setenv("HOME", "", 1);
    EXPECT_EQ(misc("get_home_dir").value(), shell::JsonValue("/root"));  // the tests run as root
}

TEST_F(MiscTest, WriteTextFileReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(misc("write_text_file", {{"path", at("new/sub/file.txt")}, {"content", "hello"}}));
    EXPECT_EQ(slurp(work / "new/sub/file.txt"), "hello");
    EXPECT_EQ(names_in(work / "new/sub"), std::vector<std::string>{"file.txt"});
    EXPECT_EQ(mode_of(work / "new"), 0777u & ~current_umask());

    // The new file replaces the old one: its own mode, and a hard link keeps the old content.
    spill(work / "private", "old");
    fs::permissions(work / "private", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_hard_link(work / "private", work / "hard");
    ASSERT_TRUE(misc("write_text_file", {{"path", at("private")}, {"content", "new"}}));
    EXPECT_EQ(slurp(work / "private"), "new");
    EXPECT_EQ(mode_of(work / "private"), 0666u & ~current_umask());
    EXPECT_EQ(slurp(work / "hard"), "old");

    // A link at the target is replaced; what it pointed to stays.
    spill(work / "pointed", "kept");
    fs::create_symlink(work / "pointed", work / "link");
    ASSERT_TRUE(misc("write_text_file", {{"path", at("link")}, {"content", "x"}}));
    EXPECT_FALSE(fs::is_symlink(work / "link"));
    EXPECT_EQ(slurp(work / "pointed"), "kept");
}

TEST_F(MiscTest, WriteTextFileFailuresLeaveNothingBehind) {
    fs::create_directories(work / "folder/inner");
    const auto before = names_in(work.path());
    EXPECT_EQ(error_of("write_text_file", {{"path", at("folder")}, {"content", "x"}}),
              "Failed to write file " + at("folder") + " atomically: Is a directory (os error 21)");
    EXPECT_EQ(names_in(work.path()), before);
    auto root = error_of("write_text_file", {{"path", "/"}, {"content", "x"}});
    EXPECT_THAT(root, ::testing::StartsWith("Failed to write file / atomically: "));
    const std::string ours = ".temp." + std::to_string(::getpid()) + ".";  // other programs may write there too
    for (const auto& name : names_in("/")) EXPECT_FALSE(name.starts_with(ours)) << name;
    EXPECT_EQ(error_of("write_text_file", {{"path", at("a") + std::string("\0b", 2)}, {"content", "x"}}),
              "Failed to write file " + at("a") + std::string("\0b", 2) + " atomically: file name contained an unexpected NUL byte");
    EXPECT_EQ(names_in(work.path()), before);
}

TEST_F(MiscTest, WriteBase64FileDecodesStrictlyAfterMakingTheFolders) {
    struct Case {
        std::string name;
        std::string base64;
        std::optional<std::string> bytes;
        std::string error;
    };
    const std::vector<Case> cases{
        {"d1/five.bin", "aGVsbG8=", "hello", ""},
        {"d2/empty.bin", "", "", ""},
        {"d3/unpadded.bin", "aGVsbG8", {}, "Failed to decode Base64 content: Invalid padding"},
        {"d4/symbol.bin", "aGVs*G8=", {}, "Failed to decode Base64 content: Invalid symbol 42, offset 4."},
        {"d5/last.bin", "aGVsbG9=", {}, "Failed to decode Base64 content: Invalid last symbol 57, offset 6."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = misc("write_base64_file", {{"path", at(c.name)}, {"base64Content", c.base64}});
        EXPECT_TRUE(fs::is_directory((work / c.name).parent_path()));
        if (c.bytes) {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(slurp(work / c.name), *c.bytes);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message, c.error);
            EXPECT_FALSE(fs::exists(work / c.name));
        }
    }
    spill(work / "blocker", "");
    EXPECT_EQ(error_of("write_base64_file", {{"path", at("blocker/x.bin")}, {"base64Content", "!!"}}),
              "Failed to create directory: File exists (os error 17)");
    EXPECT_EQ(error_of("write_base64_file", {{"path", work.path().string()}, {"base64Content", "aGk="}}),
              "Failed to write binary file " + work.path().string() + ": Is a directory (os error 21)");
}

TEST_F(MiscTest, AppendTextFileAddsAtTheEndAndCreatesWhatIsMissing) {
    ASSERT_TRUE(misc("append_text_file", {{"path", at("log/a.jsonl")}, {"content", "a\n"}}));
    ASSERT_TRUE(misc("append_text_file", {{"path", at("log/a.jsonl")}, {"content", "a\n"}}));
    EXPECT_EQ(slurp(work / "log/a.jsonl"), "a\na\n");
    ASSERT_TRUE(misc("append_text_file", {{"path", at("empty/e")}, {"content", ""}}));
    EXPECT_TRUE(fs::exists(work / "empty/e"));
    EXPECT_EQ(mode_of(work / "empty/e"), 0666u & ~current_umask());
    EXPECT_EQ(error_of("append_text_file", {{"path", at("log")}, {"content", "x"}}),
              "Failed to open file " + at("log") + ": Is a directory (os error 21)");
    spill(work / "blocker", "");
    EXPECT_EQ(error_of("append_text_file", {{"path", at("blocker/x")}, {"content", "x"}}),
              "Failed to create directory: File exists (os error 17)");
}

TEST_F(MiscTest, ArgumentsAreReadInOrderBeforeTheBodyRuns) {
    EXPECT_EQ(error_of("write_text_file", {{"content", 5}}),
              "invalid args `path` for command `write_text_file`: command write_text_file missing required key path");
    EXPECT_EQ(error_of("write_text_file", {{"path", at("x")}, {"content", 5}}),
              "invalid args `content` for command `write_text_file`: invalid type: integer `5`, expected a string");
    EXPECT_FALSE(fs::exists(work / "x"));
    EXPECT_EQ(error_of("create_recent_files_zip", {{"sourceDir", "s"}, {"outputPath", "o"}, {"lookbackDays", -1}}),
              "invalid args `lookbackDays` for command `create_recent_files_zip`: invalid value: integer `-1`, expected u32");
}

}  // namespace
}  // namespace orvia::misc::testing
