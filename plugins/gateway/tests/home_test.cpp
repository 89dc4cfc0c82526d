// The agent home on real folders: the first and a second provisioning, the content comparison,
// the skipped names and links of the mirror, the retired presets, and the native host's
// deployment (mode, left-overs, and a replacement that never disturbs a host already running).

#include "plugins/gateway/home.hpp"
#include "plugins/gateway/tests/folder_fixture.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvia::gateway::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Every test works on real files: the helpers only join paths, so a test writes the bundled side
// itself before it provisions. An absent file means that this case has none.
class Home : public FolderFixture {
protected:
    fs::path config() const { return resources / "config"; }
    fs::path host_source() const { return resources / "agent" / "orvia-host"; }
    fs::path host_target() const { return agent_home() / "bin" / "orvia-host"; }
};

// Provisions the same folders twice. Log matches add up over both runs, so each count after the
// second run includes the lines of the first.
TEST_F(Home, FirstProvisioningMirrorsTheConfigurationAndASecondCopiesNothing) {
    write(config() / "settings.toml", "a = 1\n");
    // Lies in the folder that also holds retired presets in the home, and counts as one of the
    // copied files.
    write(config() / "agents" / "avatar-agent" / "custom.toml", "kept\n");
    write(config() / "agents" / ".DS_Store", "junk");
    // The skipped file must not take its folder along: file.md beside it still has to arrive.
    write(config() / "deep" / "er" / ".keep", "");
    write(config() / "deep" / "er" / "file.md", "deep\n");
    // The skip rule goes by name and not by type, so a folder with that name is left out with its
    // contents.
    write(config() / ".keep" / "inside.txt", "skipped with its folder");
    write(root / "linked-folder" / "linked.txt", "through a link\n");
    // The mirror has to follow this link and write a real folder, so that the home does not depend
    // on the bundle's link.
    fs::create_directory_symlink(root / "linked-folder", config() / "link-to-folder");
    write(root / "linked-file.txt", "file through a link\n");
    fs::create_symlink(root / "linked-file.txt", config() / "link-to-file.txt");
    write(host_source(), "#!/bin/sh\necho host\n");
    // What an earlier release left: two retired presets as files, one as a folder, one the
    // user's own file beside them.
    write(agent_home() / "agents/avatar-agent/career-coach.toml", "old");
    write(agent_home() / "agents/sub-agent/validator-subagent.toml", "old");
    // A folder under a retired preset's name is not a preset file. It has to survive and stay out
    // of the removed count.
    fs::create_directories(agent_home() / "agents/avatar-agent/qa-engineer.toml");
    write(agent_home() / "agents/avatar-agent/mine.toml", "the user's");

    auto first = init_home_dir(paths());
    ASSERT_TRUE(first) << first.error().display();

    for (const char* folder : {"bin", "skills", "workspace"}) EXPECT_TRUE(fs::is_directory(agent_home() / folder));
    EXPECT_EQ(read(agent_home() / "settings.toml"), "a = 1\n");
    EXPECT_EQ(read(agent_home() / "deep/er/file.md"), "deep\n");
    EXPECT_EQ(read(agent_home() / "link-to-folder/linked.txt"), "through a link\n");
    // symlink_status does not follow links, so this holds only for a real folder; is_directory on
    // the plain path would accept a copied link too.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(agent_home() / "link-to-folder")));
    EXPECT_EQ(read(agent_home() / "link-to-file.txt"), "file through a link\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(agent_home() / "link-to-file.txt")));
    EXPECT_FALSE(fs::exists(agent_home() / "agents/.DS_Store"));
    EXPECT_FALSE(fs::exists(agent_home() / "deep/er/.keep"));
    EXPECT_FALSE(fs::exists(agent_home() / ".keep"));
    EXPECT_FALSE(fs::exists(agent_home() / "agents/avatar-agent/career-coach.toml"));
    EXPECT_FALSE(fs::exists(agent_home() / "agents/sub-agent/validator-subagent.toml"));
    EXPECT_TRUE(fs::is_directory(agent_home() / "agents/avatar-agent/qa-engineer.toml"));
    EXPECT_EQ(read(agent_home() / "agents/avatar-agent/mine.toml"), "the user's");
    EXPECT_EQ(read(host_target()), read(host_source()));
    EXPECT_EQ(mode_of(host_target()), 0755u);

    const std::string home = agent_home().string();
    // The five are settings.toml, custom.toml, file.md, linked.txt and link-to-file.txt. The
    // skipped names and the host are not counted here.
    EXPECT_EQ(lines_with("copied_files=5, source=" + config().string() + ", target=" + home).size(), 1u);
    // Two, because the folder called qa-engineer.toml and the user's mine.toml are not removed.
    EXPECT_EQ(lines_with("[Gateway] Removed retired bundled Agent presets: removed_files=2, home=" + home).size(), 1u);
    EXPECT_EQ(lines_with("[Gateway] Deployed Chrome Native Host binary: source_exists=true, target=" +
                         host_target().string()).size(), 1u);
    EXPECT_EQ(lines_with("[Gateway] Initialized the gateway home directory: home=" + home + ", bin=" + home +
                         "/bin, skills=" + home + "/skills, workspace=" + home + "/workspace").size(), 1u);

    auto second = init_home_dir(paths());
    ASSERT_TRUE(second) << second.error().display();
    // The first run logged copied_files=5, so this one match can come only from the second run.
    EXPECT_EQ(lines_with("Synced bundled config into Orvia home: copied_files=0,").size(), 1u);
    EXPECT_EQ(lines_with("Removed retired").size(), 1u) << "nothing left to remove the second time";
    // One line for each run: an identical host is still logged as deployed, although the mirror
    // copied nothing.
    EXPECT_EQ(lines_with("Deployed Chrome Native Host binary").size(), 2u);
}

// Checks the comparison by itself first, then the mirror that rewrites files by content.
TEST_F(Home, ContentComparisonFindsOneChangedByteAtAnyOffset) {
    // Three blocks and a bit, so the difference falls in the first, a middle and the last block.
    std::string content(3 * 65536 + 17, 'x');
    // 65536 % 26 is 16, so the second block begins with 'q' where the first begins with 'a'. With
    // a period that divided the block size all blocks would look alike, and a comparison of the
    // wrong blocks could pass.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    const fs::path source = root / "source.bin", target = root / "target.bin";
    write(source, content);

    EXPECT_TRUE(*needs_copy(source, root / "missing.bin"));
    write(target, content);
    EXPECT_FALSE(*needs_copy(source, target));
    // In turn: the first byte, the last byte of block one, the first of block two, one inside
    // block three, and the last byte, 196624, in the 17-byte tail.
    for (std::size_t offset : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{2 * 65536 + 3},
                               content.size() - 1}) {
        SCOPED_TRACE(offset);
        std::string changed = content;
        // Flips the lowest bit, so 'a' (0x61) becomes 0x60. The size stays equal and only a
        // comparison of the bytes can notice.
        changed[offset] ^= 0x01;
        write(target, changed);
        EXPECT_TRUE(*needs_copy(source, target));
    }
    // Here the whole source is a prefix of the target, so a comparison that stops at the source's
    // end would miss the extra byte.
    write(target, content + "!");
    EXPECT_TRUE(*needs_copy(source, target));

    // A FIFO in place of the host (the agent home is open to other programs) is replaced, never
    // opened: the open would wait for a writer that never comes.
    const fs::path empty = root / "empty.bin", fifo = root / "fifo.bin";
    // On Linux a FIFO reports size 0, the same as this empty file. Sizes therefore cannot tell the
    // two apart, and the file type has to decide.
    write(empty, "");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto fifo_needs = needs_copy(empty, fifo);
    ASSERT_TRUE(fifo_needs);
    EXPECT_TRUE(*fifo_needs);

    // The mirror rewrites only what differs and leaves the home's own files alone.
    write(config() / "same.txt", "same");
    write(config() / "changed.txt", "new");
    write(agent_home() / "same.txt", "same");
    write(agent_home() / "changed.txt", "old");
    write(agent_home() / "only-in-home.txt", "mine");
    // Returns the number of files written: changed.txt alone, since same.txt already has equal
    // content.
    auto copied = sync_resource_dir(config(), agent_home());
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(*copied, 1u);
    EXPECT_EQ(read(agent_home() / "changed.txt"), "new");
    EXPECT_EQ(read(agent_home() / "only-in-home.txt"), "mine");
}

// Takes away one bundled part at a time, first the configuration and then the host. Both runs have
// to succeed with a warning.
TEST_F(Home, MissingConfigurationOrNativeHostOnlyWarns) {
    write(agent_home() / "agents/sub-agent/planner-subagent.toml", "old");
    write(host_source(), "host");
    auto done = init_home_dir(paths());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(lines_with("WARN gateway::paths: [Gateway] Bundled config directory is missing; skipping sync: " +
                         config().string()).size(), 1u);
    // The retired presets go even when there is no configuration to mirror, so the skipped sync
    // does not end the run early.
    EXPECT_FALSE(fs::exists(agent_home() / "agents/sub-agent/planner-subagent.toml"));
    EXPECT_TRUE(fs::exists(host_target()));

    fs::remove_all(resources / "agent");
    done = init_home_dir(paths());
    ASSERT_TRUE(done) << done.error().display();
    auto warned = lines_with("Failed to deploy Chrome Native Host; browser automation may be unavailable: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_THAT(warned[0], EndsWith("Missing bundled binary: resources/agent/orvia-host"));
    // One line for each run: the failed deployment did not keep the second run from completing.
    EXPECT_EQ(lines_with("Initialized the gateway home directory").size(), 2u);
}

TEST_F(Home, OverrideFolderThatDoesNotExistIsCreated) {
    // Neither "elsewhere" nor "deeper" exists, so the provisioning has to create the parents as
    // well.
    const fs::path chosen = root / "elsewhere" / "deeper" / "ws";
    write(override_file(), "{\n  \"workspaceDir\": \"" + chosen.string() + "\"\n}");
    auto done = init_home_dir(paths());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_TRUE(fs::is_directory(chosen));
    // With an override in force the default workspace folder is not created beside the chosen one.
    EXPECT_FALSE(fs::exists(agent_home() / "workspace"));
    EXPECT_EQ(lines_with("workspace=" + chosen.string()).size(), 1u);
}

// Starts from equal bytes with the wrong mode, so 0755 at the end can come only from the
// deployment. A file renamed over the target would have another inode, which is why the inode is
// compared.
TEST_F(Home, IdenticalHostGetsItsModeBackWithoutACopy) {
    write(host_source(), "host v1");
    write(host_target(), "host v1");
    fs::permissions(host_target(), fs::perms(0644));
    struct stat before{};
    ASSERT_EQ(::stat(host_target().c_str(), &before), 0);
    ASSERT_TRUE(deploy_native_host(paths(), agent_home() / "bin"));
    struct stat after{};
    ASSERT_EQ(::stat(host_target().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "not copied";
    EXPECT_EQ(mode_of(host_target()), 0755u);
    EXPECT_EQ(lines_with("Deployed Chrome Native Host binary: source_exists=true").size(), 1u);
}

TEST_F(Home, DeploymentReplacesTheHostInOneStepAndClearsLeftOvers) {
    // A name without an extension gets ".copy" before the suffix, while host.bin simply becomes
    // host.bin.tmp. A leading dot does not start an extension, as in fs::path, so .hidden counts
    // as having none.
    EXPECT_EQ(deployment_sibling("/b/orvia-host", "tmp"), fs::path("/b/orvia-host.copy.tmp"));
    EXPECT_EQ(deployment_sibling("/b/orvia-host", "bak"), fs::path("/b/orvia-host.copy.bak"));
    EXPECT_EQ(deployment_sibling("/b/host.bin", "tmp"), fs::path("/b/host.bin.tmp"));
    EXPECT_EQ(deployment_sibling("/b/.hidden", "tmp"), fs::path("/b/.hidden.copy.tmp"));

    // The sizes and letters differ, so a write into the old file would show in both its length and
    // its bytes.
    const std::string old_host(200000, 'o'), new_host(300000, 'n');
    write(host_source(), new_host);
    write(host_target(), old_host);
    // These left-overs carry the very names that deployment_sibling gives for this host, so they
    // lie in the deployment's own way.
    write(agent_home() / "bin/orvia-host.copy.tmp", "half-written");
    write(agent_home() / "bin/orvia-host.copy.bak", "old backup");
    // A host the browser started earlier still has its file open.
    const int running = ::open(host_target().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);

    auto deployed = deploy_native_host(paths(), agent_home() / "bin");
    ASSERT_TRUE(deployed) << deployed.error().display();

    EXPECT_EQ(read(host_target()), new_host);
    EXPECT_EQ(mode_of(host_target()), 0755u);
    EXPECT_FALSE(fs::exists(agent_home() / "bin/orvia-host.copy.tmp"));
    EXPECT_FALSE(fs::exists(agent_home() / "bin/orvia-host.copy.bak"));
    // Ten bytes more than the old host, so a file that had grown in place would give a longer
    // string and fail the comparison.
    std::string seen(old_host.size() + 10, '\0');
    const ssize_t n = ::pread(running, seen.data(), seen.size(), 0);
    ::close(running);
    // A failed read gives -1, which would become a huge size when cast. Taken as zero, it leaves
    // an empty string and the comparison fails cleanly.
    seen.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    EXPECT_TRUE(seen == old_host) << "the running host's file was written into";
}

// Three failures in turn, each from a cleared home: a parent that is a file, a folder's own place
// taken by a file, and a mirror that cannot write.
TEST_F(Home, FailuresAreFileErrorsAndStopTheProvisioning) {
    write(user_home / ".orvia", "a file where the home should be");
    auto done = init_home_dir(paths());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "File error: cannot create the folder " + (agent_home() / "bin").string() +
                                          ": " + agent_home().string() + " is not a folder: Not a directory (os error 20)");
    fs::remove(user_home / ".orvia");
    // The "bin" folder can be created this time, so the error has to name "skills". The place
    // itself is taken, hence error 17 and not 20.
    write(agent_home() / "skills", "a file where the skills folder should be");
    done = init_home_dir(paths());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "File error: cannot create the folder " + (agent_home() / "skills").string() +
                                          ": " + (agent_home() / "skills").string() +
                                          " is not a folder: File exists (os error 17)");
    fs::remove_all(user_home / ".orvia");

    // A mirror failure (a configuration file where the home has its "bin" folder) ends it
    // before the presets and the host.
    fs::remove(user_home / ".orvia");
    write(config() / "bin", "a file where the bin folder is");
    // This preset and the host below are markers: a run that went on after the failure would
    // delete the one and deploy the other.
    write(agent_home() / "agents/sub-agent/executor-subagent.toml", "old");
    write(host_source(), "host");
    done = init_home_dir(paths());
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().display(), ::testing::StartsWith("File error: "));
    EXPECT_TRUE(fs::exists(agent_home() / "agents/sub-agent/executor-subagent.toml"));
    EXPECT_FALSE(fs::exists(host_target()));
}

}  // namespace
}  // namespace orvia::gateway::testing
