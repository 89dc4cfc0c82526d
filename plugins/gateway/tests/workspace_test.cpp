// The workspace override on real folders: the validation codes (a table, with what each leaves
// on disk), a full apply with its copy rules and the file it writes, clearing, and the atomic
// file write.

#include "plugins/gateway/paths.hpp"
#include "plugins/gateway/tests/folder_fixture.hpp"
#include "plugins/gateway/workspace.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

namespace orvia::gateway::testing {
namespace {

using ::testing::StartsWith;

// Gives every test an agent home that already holds "workspace", the default in force while no
// override file exists, and "skills", a second existing folder inside the home that can be offered
// as a choice and refused.
class Workspace : public FolderFixture {
protected:
    void SetUp() override {
        FolderFixture::SetUp();
        fs::create_directories(agent_home() / "workspace");
        fs::create_directories(agent_home() / "skills");
    }
    fs::path default_workspace() const { return agent_home() / "workspace"; }
    // Writes the file directly instead of through apply_workspace_directory, so a test can start
    // with an override in force without any copying. The folder is created as well, because
    // canonical_workspace_dir resolves only existing directories.
    void set_override(const fs::path& folder) {
        fs::create_directories(folder);
        write(override_file(), "{\n  \"workspaceDir\": \"" + folder.string() + "\"\n}");
    }
};

// Each case runs one apply from a known override state and compares the code, the override file
// and, where given, the folder left behind.
TEST_F(Workspace, RefusedFoldersGiveTheirCodeAndLeaveTheOverrideAsItWas) {
    const fs::path outside = root / "outside-ws";
    struct Case {
        const char* name;
        bool override_outside;       // an override outside the home in force, else the default
        std::string directory;
        std::string error;
        std::optional<fs::path> created;  // what the attempt leaves created, if anything
    };
    fs::create_directories(root / "link-target");
    // Several codes depend on the order of the checks. The agent home contains the default
    // workspace, so it is an ancestor while the default is in force; with the override outside,
    // the ancestor test no longer matches and the later test against the home gives
    // WORKSPACE_PATH_INVALID instead.
    const Case cases[] = {
        {"spaces only", false, " \t\u3000 ", "WORKSPACE_PATH_INVALID", {}},
        {"relative", false, "relative/ws", "WORKSPACE_PATH_INVALID", {}},
        {"NUL inside", false, (root / "a").string() + std::string(1, '\0') + "b", "WORKSPACE_PATH_INVALID", {}},
        {"the current one", false, default_workspace().string(), "WORKSPACE_SAME_PATH", {}},
        {"with a trailing slash", false, "  " + default_workspace().string() + "/ ", "WORKSPACE_SAME_PATH", {}},
        {"through a link", false, (root / "ws-link").string(), "WORKSPACE_SAME_PATH", {}},
        {"inside the current one", false, (default_workspace() / "sub" / "dir").string(), "WORKSPACE_PATH_NESTED",
         default_workspace() / "sub" / "dir"},
        {"the user's home", false, user_home.string(), "WORKSPACE_PATH_ANCESTOR", {}},
        {"the agent home", false, agent_home().string(), "WORKSPACE_PATH_ANCESTOR", {}},
        {"the home's skills", false, (agent_home() / "skills").string(), "WORKSPACE_PATH_INVALID", {}},
        {"a new folder in the home", false, (agent_home() / "other").string(), "WORKSPACE_PATH_INVALID",
         agent_home() / "other"},
        {"the agent home, override elsewhere", true, agent_home().string(), "WORKSPACE_PATH_INVALID", {}},
        {"the override again", true, outside.string(), "WORKSPACE_SAME_PATH", {}},
        // The system's own error of the mkdir, as for any folder the gateway creates.
        {"a file of that name", false, (root / "a-file").string(), "File error: File exists (os error 17)", {}},
        {"a file among the parents", false, (root / "a-file" / "ws").string(),
         "File error: Not a directory (os error 20)", {}},
    };
    // One regular file serves two cases: as the last component it makes mkdir fail with "File
    // exists", as a parent with "Not a directory".
    write(root / "a-file", "not a folder");
    // The working directory belongs to the whole process, so it is kept here and put back after
    // the loop.
    const fs::path was = fs::current_path();
    fs::current_path(root);  // where a relative folder would land
    // The link path exists when it is applied and resolves to the default workspace, so the
    // comparison of real paths finds the same folder under another name.
    fs::create_directory_symlink(default_workspace(), root / "ws-link");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // A case must not inherit the override of the one before it. The error_code overload does
        // not throw.
        fs::remove(override_file(), ignored);
        if (c.override_outside) set_override(outside);
        // Taken after the case's setup, so the comparison below notices a refused attempt that
        // wrote, changed or removed the file.
        const std::string before = fs::exists(override_file()) ? read(override_file()) : "";
        auto applied = apply_workspace_directory(paths(), c.directory);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().display(), c.error);
        EXPECT_EQ(fs::exists(override_file()) ? read(override_file()) : "", before);
        // The folder has to exist before its real path can be compared, so a refusal by the later
        // checks leaves it on disk.
        if (c.created) {
            EXPECT_TRUE(fs::is_directory(*c.created)) << "created before the checks";
        }
    }
    // With the working directory at root, a mkdir of "relative/ws" would have shown up exactly
    // here.
    EXPECT_FALSE(fs::exists(root / "relative")) << "a refused relative path is never created";
    fs::current_path(was);
}

// The source holds four regular files (notes.md, .DS_Store, a/b/deep.txt, clash.txt), one link and
// one FIFO, which gives the expected count of 4 and two warnings.
TEST_F(Workspace, ApplyCopiesRegularFilesOfAllLevelsAndRecordsTheFolderAsTyped) {
    write(default_workspace() / "notes.md", "top");
    write(default_workspace() / ".DS_Store", "copied like any file");
    write(default_workspace() / "a" / "b" / "deep.txt", "deep");
    write(default_workspace() / "clash.txt", "from the workspace");
    fs::create_symlink(default_workspace() / "notes.md", default_workspace() / "link.md");
    // Opening a FIFO for reading normally blocks until a writer appears, so a copy that failed to
    // skip this entry would hang instead of failing.
    ASSERT_EQ(::mkfifo((default_workspace() / "pipe").c_str(), 0600), 0);
    const fs::path chosen = root / "chosen ws";
    // The target is not empty: a file of the same name is overwritten by the workspace's, while a
    // file the workspace lacks is kept.
    write(chosen / "clash.txt", "already there");
    write(chosen / "theirs.txt", "stays");
    // A sibling whose name only begins like the current workspace is not inside it.
    const std::string typed = "  " + chosen.string() + "/\t";

    auto applied = apply_workspace_directory(paths(), typed);
    ASSERT_TRUE(applied) << applied.error().display();
    // Only the surrounding white space is trimmed; the trailing slash stays in the result, in the
    // override file and in the log.
    EXPECT_EQ(applied->workspace_dir, chosen.string() + "/");
    EXPECT_EQ(applied->copied_files, 4u);
    EXPECT_EQ(to_json(*applied).dump(),
              "{\"workspaceDir\":" + nlohmann::json(chosen.string() + "/").dump() + ",\"copiedFiles\":4}");
    EXPECT_EQ(read(chosen / "clash.txt"), "from the workspace");
    EXPECT_EQ(read(chosen / "theirs.txt"), "stays");
    EXPECT_EQ(read(chosen / "a/b/deep.txt"), "deep");
    EXPECT_EQ(read(chosen / ".DS_Store"), "copied like any file");
    // symlink_status looks at the entry itself, so even a dangling link would count as copied.
    EXPECT_FALSE(fs::exists(fs::symlink_status(chosen / "link.md")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(chosen / "pipe")));
    EXPECT_EQ(lines_with("WARN gateway::workspace: [Gateway] Skipped non-regular workspace entry during copy: path=")
                  .size(), 2u);
    EXPECT_EQ(read(override_file()), "{\n  \"workspaceDir\": \"" + chosen.string() + "/\"\n}");
    EXPECT_EQ(lines_with("[Gateway] Applied workspace directory override: source=" + default_workspace().string() +
                         ", target=" + chosen.string() + "/, copied_files=4, elapsed_ms=").size(), 1u);
    // Appending an empty component gives the path a trailing slash. Path comparison goes by
    // component, so without it the two would differ.
    EXPECT_EQ(HomePaths::resolve_for_app(paths())->workspace, chosen / "");

    // A sibling of the override whose name begins with the override's name is neither nested
    // nor an ancestor.
    auto sibling = apply_workspace_directory(paths(), (root / "chosen ws-2").string());
    ASSERT_TRUE(sibling) << sibling.error().display();
    // The current workspace is now "chosen ws", so this file has travelled through two copies:
    // from the default to "chosen ws", then on to "chosen ws-2".
    EXPECT_EQ(read(root / "chosen ws-2" / "a/b/deep.txt"), "deep");
}

TEST_F(Workspace, ClearForgetsTheOverrideAndRecreatesTheDefaultFolder) {
    // No override file exists yet: clearing then succeeds all the same and still reports the
    // default folder.
    auto cleared = clear_workspace_override(paths());
    ASSERT_TRUE(cleared) << cleared.error().display();
    EXPECT_EQ(*cleared, default_workspace().string());
    EXPECT_EQ(lines_with("[Gateway] Cleared workspace directory override: workspace=" + default_workspace().string())
                  .size(), 1u);

    const fs::path chosen = root / "mine";
    write(chosen / "kept.txt", "kept");
    set_override(chosen);
    // Removed so that the check below can only pass if clearing creates the folder again.
    fs::remove_all(default_workspace());
    cleared = clear_workspace_override(paths());
    ASSERT_TRUE(cleared) << cleared.error().display();
    EXPECT_FALSE(fs::exists(override_file()));
    EXPECT_TRUE(fs::is_directory(default_workspace()));
    // Clearing drops the record alone; the folder it named keeps its contents.
    EXPECT_EQ(read(chosen / "kept.txt"), "kept");
    EXPECT_EQ(HomePaths::resolve_for_app(paths())->workspace, default_workspace());
    EXPECT_EQ(to_json(WorkspaceClearResult{*cleared}).dump(),
              "{\"workspaceDir\":" + nlohmann::json(default_workspace().string()).dump() + "}");
}

TEST_F(Workspace, AtomicWriteLeavesTheOldFileOrTheNewOneAndNoTemporary) {
    // Neither parent exists, so the first write has to create both levels.
    const fs::path file = root / "made" / "on demand" / "f.json";
    ASSERT_TRUE(write_atomically(file, "first"));
    ASSERT_TRUE(write_atomically(file, "second, longer"));
    EXPECT_EQ(read(file), "second, longer");
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) ++entries, (void)entry;
    EXPECT_EQ(entries, 1u) << "no temporary sibling left";

    // A directory cannot be replaced by a file, which makes the write fail at a path whose parent
    // is writable.
    fs::create_directories(root / "is-a-folder");
    auto refused = write_atomically(root / "is-a-folder", "x");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().display(), StartsWith("File error: Is a directory"));
    entries = 0;
    // A temporary is a sibling of its target, so one left by the refused write would lie directly
    // in root. Each match adds one to the count.
    for (const auto& entry : fs::directory_iterator(root)) entries += entry.path().filename().string().ends_with(".tmp");
    EXPECT_EQ(entries, 0u);
}

}  // namespace
}  // namespace orvia::gateway::testing
