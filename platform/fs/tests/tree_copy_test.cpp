// The tree copy on the real file system: the three link policies, skipped names, the caller's
// file copy deciding what counts, and the loop guard.

#include "platform/fs/tree_copy.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/tests/temp_folder.hpp"

namespace orvia::files::testing {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
    // Opening an output file does not create its parent folders, so they are made first.
    fs::create_directories(file.parent_path());
    spill(file, text);
}

TEST(TreeCopy, EachLinkPolicyTreatsLinksAsItSays) {
    // The tree offers a.txt, deep/b.txt and two links. Follow copies all four. Skip copies the two
    // files and reports both links and the FIFO. KeepLeaving copies the two files and the content
    // of `inner`, while `outer` stays a link and is not counted: 3. The .keep file appears in
    // neither number.
    struct Case {
        TreeLinks links;
        bool inside_link_is_file;   // "src/inner" (to src/a.txt)
        bool outside_link_is_link;  // "src/outer" (to ../outside.txt)
        std::size_t copied;
        std::size_t skipped;
    };
    const std::array<Case, 3> cases{{
        {TreeLinks::Follow, true, false, 4, 0},
        {TreeLinks::Skip, false, false, 2, 3},  // both links and the FIFO
        {TreeLinks::KeepLeaving, true, true, 3, 0},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.links));
        TempFolder temp;
        put(temp.path() / "src/a.txt", "a");
        put(temp.path() / "src/deep/.keep", "");
        put(temp.path() / "src/deep/b.txt", "b");
        put(temp.path() / "outside.txt", "out");
        fs::create_symlink(temp.path() / "src/a.txt", temp.path() / "src/inner");
        // The relative target is resolved from the link's own folder, src, so it leads to
        // outside.txt beside src and thus out of the tree.
        fs::create_symlink("../outside.txt", temp.path() / "src/outer");
        // Only the Skip row has a FIFO, which is the third entry in its skipped count.
        if (c.links == TreeLinks::Skip) {
            ASSERT_EQ(::mkfifo((temp / "src/pipe").c_str(), 0600), 0);
        }
        const std::array<std::string_view, 1> skipped_names{".keep"};
        std::vector<std::string> skipped;
        TreeCopyOptions options{
            .links = c.links,
            .skipped_names = skipped_names,
            .copy_file = [](const std::string& from, const std::string& to) -> FileResult<bool> {
                // The error_code overload reports failure as a value instead of throwing.
                // copy_file follows links, so a link handed to it arrives as a regular file.
                std::error_code error;
                fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
                if (error) return fail(io_error(error.value()));
                return true;
            },
            .skipped = [&](const std::string& path) { skipped.push_back(path); },
        };
        // Neither out nor out/copy exists yet, and the callback makes no folders, so the tree copy
        // has to create them.
        auto copied = copy_tree(temp / "src", temp / "out/copy", options);
        ASSERT_TRUE(copied) << copied.error().text;
        EXPECT_EQ(*copied, c.copied);
        EXPECT_EQ(skipped.size(), c.skipped);
        EXPECT_EQ(slurp(temp.path() / "out/copy/deep/b.txt"), "b");
        EXPECT_FALSE(fs::exists(temp.path() / "out/copy/deep/.keep"));
        // symlink_status looks at the node itself. With a following check, a copied link and a
        // copied file could look alike, and a link whose relative target does not exist from the
        // new place would seem missing. Under Skip both paths are absent and both checks give
        // false.
        EXPECT_EQ(fs::is_regular_file(fs::symlink_status(temp.path() / "out/copy/inner")), c.inside_link_is_file);
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(temp.path() / "out/copy/outer")), c.outside_link_is_link);
    }
}

TEST(TreeCopy, ALinkBackUpTheTreeIsNeverEntered) {
    for (TreeLinks links : {TreeLinks::Follow, TreeLinks::KeepLeaving}) {
        SCOPED_TRACE(static_cast<int>(links));
        TempFolder temp;
        put(temp.path() / "src/sub/f.txt", "f");
        // From src/sub the target is src itself, so entering the link would lead to
        // sub/loop/sub/loop without end.
        fs::create_directory_symlink("..", temp.path() / "src/sub/loop");
        TreeCopyOptions options{
            .links = links,
            .skipped_names = {},
            .copy_file = [](const std::string&, const std::string&) -> FileResult<bool> { return true; },
            .skipped = {},
        };
        auto copied = copy_tree(temp / "src", temp / "out", options);
        // Following must stop with ELOOP, while KeepLeaving succeeds by recreating the link
        // without going through it.
        if (links == TreeLinks::Follow) {
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error().code, ELOOP);
        } else {
            ASSERT_TRUE(copied) << copied.error().text;
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(temp.path() / "out/sub/loop")));
        }
    }
}

}  // namespace
}  // namespace orvia::files::testing
