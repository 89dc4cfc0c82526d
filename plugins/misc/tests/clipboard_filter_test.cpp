// Which clipboard candidates are returned: regular files on the real file system, once each.

#include "plugins/misc/clipboard.hpp"
#include "plugins/misc/tests/plugin_fixture.hpp"

#include "platform/shell/plugins/support/tests/temp_folder.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

namespace orvia::misc::testing {
namespace {

using shell::stock::testing::spill;
using shell::stock::testing::TempFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Eleven candidates go in and four come out, in the order given and not sorted: b.txt stays ahead
// of a.txt, and its second mention is dropped.
TEST(ClipboardFilter, RegularFilesOnlyOnceEachInOrder) {
    TempFolder temp;
    const auto at = [&](const std::string& name) { return (temp / name).string(); };
    spill(temp / "b.txt", "b");
    spill(temp / "a.txt", "a");
    std::filesystem::create_directory(temp / "folder");
    // A link to a regular file is kept under its own name, even beside its target a.txt, so
    // repeats are judged by path and not by the file reached.
    std::filesystem::create_symlink(temp / "a.txt", temp / "link-to-file");
    std::filesystem::create_symlink(temp / "folder", temp / "link-to-folder");
    std::filesystem::create_symlink(temp / "gone", temp / "dangling");
    spill(temp / "deleted", "x");
    std::filesystem::remove(temp / "deleted");
    // The byte FF is not valid UTF-8. The file is still found, but its returned name carries the
    // replacement character, EF BF BD, in place of that byte.
    spill(temp / "odd\xFF", "x");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);

    // The explicit length 2 keeps the NUL and the x after it, where a plain literal would end at
    // the NUL.
    const std::vector<std::string> candidates{
        at("b.txt"), at("folder"), at("a.txt"), at("link-to-file"), at("link-to-folder"), at("dangling"),
        at("b.txt"), at("deleted"), at("odd\xFF"), at("fifo"), at("a.txt") + std::string("\0x", 2),
    };
    EXPECT_THAT(filter_regular_files(candidates),
                ElementsAre(at("b.txt"), at("a.txt"), at("link-to-file"), at("odd\xEF\xBF\xBD")));
    EXPECT_THAT(filter_regular_files({}), IsEmpty());
}

// The headless shell has no clipboard: the command answers with none.
using HeadlessClipboard = MiscPlugin;

TEST_F(HeadlessClipboard, GivesNoPaths) {
    auto reply = call("read_clipboard_file_paths");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->dump(), "[]");
}

}  // namespace
}  // namespace orvia::misc::testing
