// A file of ours kept as a symbolic link (a dotfile in a repository of them, say) stays a link:
// the write replaces the file at the end of the chain, atomically and beside it, and a chain
// that never ends is refused before anything is written.

#include "platform/fs/atomic_write.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/tests/temp_folder.hpp"

namespace orvia::files::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string link_text(const fs::path& link) { return fs::read_symlink(link).string(); }

TEST(AtomicWriteThroughLinks, TheLinkStaysAndItsTargetIsReplaced) {
    struct Case {
        std::string what;
        // Links to make, in order: where, what it says (relative ones from their own folder).
        std::vector<std::pair<std::string, std::string>> links;
        bool target_exists;
    };
    const std::vector<Case> cases{
        {"a relative link", {{"data/auth.json", "../real/auth.json"}}, true},
        {"a chain: absolute, then relative",
         {{"data/auth.json", "{root}/middle/auth.json"}, {"middle/auth.json", "../real/auth.json"}}, true},
        {"a link whose target is not written yet", {{"data/auth.json", "../real/auth.json"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder work;
        for (const char* folder : {"data", "middle", "real"}) fs::create_directories(work.path() / folder);
        if (c.target_exists) spill(work / "real/auth.json", "{\"token\":\"old\"}");
        for (auto [where, says] : c.links) {
            if (auto at = says.find("{root}"); at != std::string::npos) says.replace(at, 6, work.path().string());
            fs::create_symlink(says, work / where);
        }

        auto written = write_atomically(work / "data/auth.json", "{\"token\":\"new\"}", SECRET_FILE);
        ASSERT_TRUE(written) << written.error().text;
        EXPECT_TRUE(fs::is_symlink(work / "data/auth.json"));
        EXPECT_EQ(link_text(work / "data/auth.json"), c.links.front().second.find("{root}") == 0
                                                          ? work.path().string() + "/middle/auth.json"
                                                          : c.links.front().second);
        EXPECT_EQ(slurp(work / "real/auth.json"), "{\"token\":\"new\"}");
        struct stat info {};
        ASSERT_EQ(::lstat((work / "real/auth.json").c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(names_in(work.path() / "real"), std::vector<std::string>{"auth.json"}) << "no temporary left";
        EXPECT_EQ(names_in(work.path() / "data"), std::vector<std::string>{"auth.json"});
    }
}

TEST(AtomicWriteThroughLinks, ReplacingTheLinkLeavesItsTargetAlone) {
    TempFolder work;
    spill(work / "pointed", "old");
    fs::create_symlink("pointed", work / "link");
    ASSERT_TRUE(write_atomically(work / "link", "new", UMASKED_FILE_REPLACING_LINK));
    EXPECT_FALSE(fs::is_symlink(work / "link"));
    EXPECT_EQ(slurp(work / "link"), "new");
    EXPECT_EQ(slurp(work / "pointed"), "old");
}

TEST(AtomicWriteThroughLinks, AChainThatNeverReachesAFileIsRefused) {
    TempFolder work;
    // Two links naming each other, and a chain one link longer than the bound.
    fs::create_symlink("b", work / "a");
    fs::create_symlink("a", work / "b");
    fs::create_directories(work.path() / "chain");
    spill(work / "chain/end", "end");
    for (int i = 0; i <= MAX_LINKS; ++i)
        fs::create_symlink(i == 0 ? "end" : "l" + std::to_string(i - 1), work / ("chain/l" + std::to_string(i)));

    for (const std::string& start : {work / "a", work / ("chain/l" + std::to_string(MAX_LINKS))}) {
        SCOPED_TRACE(start);
        const auto before = names_in(fs::path(start).parent_path());
        auto written = write_atomically(start, "x", UMASKED_FILE);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, ELOOP);
        EXPECT_EQ(written.error().text, "\"" + start +
                                            "\" is a symbolic link that never reaches a file (a loop, or more than 40 "
                                            "links)");
        EXPECT_EQ(names_in(fs::path(start).parent_path()), before) << "nothing written";
    }
    EXPECT_EQ(slurp(work / "chain/end"), "end");

    // The longest chain the bound allows is followed to its end.
    ASSERT_TRUE(write_atomically(work / ("chain/l" + std::to_string(MAX_LINKS - 1)), "reached", UMASKED_FILE));
    EXPECT_EQ(slurp(work / "chain/end"), "reached");
    EXPECT_TRUE(fs::is_symlink(work / "chain/l0"));
}

// A link is kept for a file: what stands at its end that is no file is never replaced by one.
TEST(AtomicWriteThroughLinks, ALinkToSomethingElseThanAFileIsRefused) {
    TempFolder work;
    fs::create_directories(work.path() / "folder");
    ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
    const struct {
        std::string target;
        int code;
    } cases[] = {{work / "folder", EISDIR}, {work / "fifo", 0}, {"/dev/null", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        fs::create_symlink(c.target, work / "link");
        auto written = write_atomically(work / "link", "x", UMASKED_FILE);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, c.code);
        EXPECT_EQ(written.error().text,
                  "\"" + work / "link" + "\" is a symbolic link to \"" + c.target + "\", which is not a regular file");
        EXPECT_TRUE(fs::is_symlink(work / "link"));
        fs::remove(work / "link");
    }
    EXPECT_TRUE(fs::is_empty(work.path() / "folder"));
    EXPECT_TRUE(fs::is_fifo(work.path() / "fifo"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
}  // namespace orvia::files::testing
