// What the file commands say when the system refuses: permission denied (run as user nobody in
// a child, as the tests run as root), a full disk (a small tmpfs), a move across file systems
// that cannot read everything, and the atomic writer killed at any moment.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shell/plugins/support/atomic_file.hpp"
#include "platform/text/base64.hpp"
#include "plugins/misc/copy_move.hpp"
#include "platform/fs/folders.hpp"
#include "plugins/misc/file_system.hpp"
#include "plugins/misc/files.hpp"
#include "plugins/misc/tests/as_nobody.hpp"
#include "plugins/misc/tests/fixture.hpp"
#include "plugins/misc/tests/small_disk.hpp"
#include "plugins/misc/zip_commands.hpp"

namespace orvia::misc::testing {
namespace {

// The text for EACCES, which is 13 on Linux. Each command puts its own words in front of it.
const std::string DENIED = "Permission denied (os error 13)";

// Flattens a result to a string, "ok" or the error, because a string is all that comes back from
// the child that as_nobody runs. This one serves IoResult, whose error has text; message_of serves
// Result, whose error has message.
template <class T>
std::string text_of(const IoResult<T>& result) {
    return result ? std::string("ok") : result.error().text;
}
template <class T>
std::string message_of(const Result<T>& result) {
    return result ? std::string("ok") : result.error().message;
}

// A folder nobody may work in, holding root's files nobody may not touch.
class NobodyFolder {
public:
    // Mode 0777 lets the other user enter the folder and create entries in it, so a refusal in a
    // test comes from the entry under test and not from the way to it.
    NobodyFolder() { fs::permissions(m_root.path(), fs::perms::all); }
    std::string at(const std::string& name) const { return (m_root / name).string(); }
    const fs::path& path() const { return m_root.path(); }

private:
    TempFolder m_root;
};

// Root builds entries that each block one kind of access, then each case runs one step as nobody
// and compares its text. Some steps report the bare system text, others wrap it in a message with
// the path.
TEST(PermissionDenied, EveryFileStepReportsItWithItsOwnTemplate) {
    NobodyFolder folder;
    spill(folder.path() / "secret.txt", "root only");
    fs::permissions(folder.path() / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(folder.path() / "locked");
    spill(folder.path() / "locked/inner", "x");
    // Mode 0700: nobody cannot pass through, so even asking about locked/inner fails, although
    // that file's own mode is not the obstacle.
    fs::permissions(folder.path() / "locked", fs::perms::owner_all);
    fs::create_directory(folder.path() / "readonly");
    spill(folder.path() / "readonly/file", "x");
    // Mode 0705: nobody can list and read, but cannot create, replace or remove an entry.
    fs::permissions(folder.path() / "readonly", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(folder.path() / "tree");
    spill(folder.path() / "tree/readable", "r");
    spill(folder.path() / "tree/unreadable", "u");
    // The file beside it stays readable, so the zip case must name exactly this one in its error.
    fs::permissions(folder.path() / "tree/unreadable", fs::perms::owner_read);

    const std::string secret = folder.at("secret.txt");
    struct Case {
        std::string what;
        std::function<std::string()> body;
        std::string expected;
    };
    // Two cases differ from the rest. status turns an entry that cannot be reached into plain
    // false, without an error. The extract case names an archive that does not exist, and error 2,
    // not 13, shows that the archive is opened before the output folder is made.
    const std::vector<Case> cases{
        {"read", [&] { return text_of(read_text(secret)); }, DENIED},
        {"size behind a locked folder is no 0", [&] { return text_of(file_size(folder.at("locked/inner"))); }, DENIED},
        {"kind", [&] { return text_of(path_kind(folder.at("locked/inner"))); }, DENIED},
        {"exists is false", [&] { return std::string(status(folder.at("locked/inner")) ? "true" : "false"); }, "false"},
        {"listing", [&] { return text_of(list_names(folder.at("locked"))); }, DENIED},
        {"mkdir", [&] { return text_of(files::create_folders(folder.at("readonly/new/deeper"))); }, DENIED},
        {"atomic write", [&] { return message_of(shell::stock::write_file_atomically(folder.at("readonly/file"), "y", shell::stock::UMASKED_FILE)); }, DENIED},
        {"copy", [&] { return message_of(copy_file_into(secret, folder.at("copies"))); },
         "Failed to copy file " + secret + " -> \"" + folder.at("copies/secret.txt") + "\": " + DENIED},
        {"remove", [&] { return message_of(remove_any(folder.at("readonly/file"))); },
         "Failed to remove file " + folder.at("readonly/file") + ": " + DENIED},
        {"zip", [&] { return message_of(zip_directory_sync(folder.at("tree"), folder.at("tree.zip"))); },
         "Failed to open file \"" + folder.at("tree/unreadable") + "\": " + DENIED},
        {"extract", [&] { return message_of(extract_zip_sync(folder.at("none.zip"), folder.at("readonly/out"))); },
         "Failed to open ZIP file: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(as_nobody(c.body), c.expected);
    }
    // Read back as root: the refused write and the refused removal left the content alone.
    EXPECT_EQ(slurp(folder.path() / "readonly/file"), "x");
    EXPECT_EQ(names_in(folder.path() / "readonly"), std::vector<std::string>{"file"});  // no temporary file left
}

// Where a tmpfs cannot be mounted, a file-size limit stands in for the full disk.
std::string with_file_size_limit(const std::function<std::string()>& body) {
    // The body runs in a forked child, because the limit would otherwise stay on the whole test
    // process. Its string comes back through the pipe.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // 65,536 bytes, far less than the 1 MiB the caller writes. As SIGXFSZ is ignored, a write
        // beyond the limit fails with EFBIG, "File too large", and does not kill the child. The
        // limit covers files, not the pipe.
        struct rlimit limit {64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child sends its answer and leaves with _exit, so it never runs on into the rest of
        // the test or the test program's exit handlers.
        std::string out = body();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    // Reads until end of file, which comes because the parent has closed its own write end.
    // Reading before waitpid matters: a child with more output than the pipe holds would block,
    // and waiting first would never end.
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return out;
}

TEST_F(MiscTest, AFullDiskFailsTheWriteAndKeepsTheOldContent) {
    SmallDisk disk(work / "small", "size=128k,mode=0777");
    // 1,048,576 bytes against a disk of 131,072, so no way of writing it can fit.
    const std::string big(1 << 20, 'n');
    const std::string target = at("small/target");
    // Written before the mount is checked, since both branches need old content to compare with.
    // Without the mount it lands in an ordinary folder.
    spill(target, "old");
    if (!disk.mounted()) {
        ADD_FAILURE() << "tmpfs could not be mounted (errno " << disk.error() << "); checking under a file-size limit";
        EXPECT_EQ(with_file_size_limit([&] { return message_of(shell::stock::write_file_atomically(target, big, shell::stock::UMASKED_FILE)); }),
                  "File too large (os error 27)");
        EXPECT_EQ(slurp(target), "old");
        return;
    }
    const std::string full = "No space left on device (os error 28)";
    EXPECT_EQ(error_of("write_text_file", {{"path", target}, {"content", big}}), "Failed to write file " + target + " atomically: " + full);
    EXPECT_EQ(slurp(target), "old");
    // The only name left is the target, so the failed atomic write also cleaned up its temporary
    // file.
    EXPECT_EQ(names_in(work / "small"), std::vector<std::string>{"target"});

    EXPECT_EQ(error_of("append_text_file", {{"path", target}, {"content", big}}), "Failed to append to file " + target + ": " + full);
    // Appending works on the file itself and may have filled the disk with part of the text;
    // writing it afresh gives that space back for the next case.
    spill(target, "old");
    EXPECT_EQ(error_of("write_base64_file", {{"path", at("small/b64")}, {"base64Content", text::base64_encode(big)}}),
              "Failed to write binary file " + at("small/b64") + ": " + full);
    ::unlink(at("small/b64").c_str());
    // The source lies outside the small disk, so only the destination can run out of space.
    spill(work / "big.bin", big);
    EXPECT_EQ(error_of("copy_file", {{"src", at("big.bin")}, {"destDir", at("small")}}),
              "Failed to copy file " + at("big.bin") + " -> \"" + at("small/big.bin") + "\": " + full);
}

TEST_F(MiscTest, MoveAcrossFileSystemsCopiesThenRemovesAndStopsAtAnUnreadableFile) {
    SmallDisk disk(work / "other", "size=8m,mode=1777");
    ASSERT_TRUE(disk.mounted()) << "tmpfs could not be mounted, errno " << disk.error();
    fs::create_directories(work / "tree/sub");
    spill(work / "tree/sub/f", "F");
    spill(work / "tree/g", "G");
    // Within one file system a rename would do. Here the tree has to be copied and then removed,
    // so both ends are checked, first for a folder and then for a single file.
    ASSERT_TRUE(misc("move_path", {{"src", at("tree")}, {"dest", at("other/moved")}}));
    EXPECT_FALSE(fs::exists(work / "tree"));
    EXPECT_EQ(slurp(work / "other/moved/sub/f"), "F");
    spill(work / "lone", "L");
    ASSERT_TRUE(misc("move_path", {{"src", at("lone")}, {"dest", at("other/lone")}}));
    EXPECT_EQ(slurp(work / "other/lone"), "L");
    EXPECT_FALSE(fs::exists(work / "lone"));

    NobodyFolder folder;
    fs::create_directories(folder.path() / "tree/sub");
    // Both folders are open to nobody, so removing the source would be allowed; only the failed
    // copy can keep it in place.
    fs::permissions(folder.path() / "tree", fs::perms::all);
    fs::permissions(folder.path() / "tree/sub", fs::perms::all);
    spill(folder.path() / "tree/sub/readable", "r");
    spill(folder.path() / "tree/sub/unreadable", "u");
    fs::permissions(folder.path() / "tree/sub/unreadable", fs::perms::owner_read);
    const std::string source = folder.at("tree");
    const std::string destination = at("other/partial");
    // Mode 0701: nobody can pass through the work folder but cannot list it.
    fs::permissions(work.path(), fs::perms::owner_all | fs::perms::others_exec);  // nobody reaches "other"
    EXPECT_EQ(as_nobody([&] { return message_of(move_path_to(source, destination)); }), "Failed to copy directory: " + DENIED);
    EXPECT_EQ(slurp(folder.path() / "tree/sub/unreadable"), "u");
    // The readable file is still there too: the source is not removed piece by piece while the
    // copy is under way.
    EXPECT_EQ(slurp(folder.path() / "tree/sub/readable"), "r");
}

TEST(AtomicWrite, KilledAtAnyMomentLeavesTheOldOrTheNewContentWhole) {
    TempFolder work;
    const std::string target = (work / "notes.md").string();
    // 2 MiB of one letter against 3 MiB of another, so a cut-off or mixed file equals neither.
    const std::string old_content(2 << 20, 'o');
    const std::string new_content(3 << 20, 'n');
    ASSERT_TRUE(shell::stock::write_file_atomically(target, old_content, shell::stock::UMASKED_FILE));
    // A fixed seed gives the same series of delays on every run.
    std::mt19937 random(23);
    for (int round = 0; round < 40; ++round) {
        const pid_t writer = ::fork();
        // This must hold before the kill below: with a pid of -1, kill would signal every process
        // it may reach.
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // Even rounds write the new content and odd ones the old, without end. The child
            // leaves by itself only when a write fails, with status 3, which the WIFSIGNALED check
            // then reports.
            for (int i = 0;; ++i)
                if (!shell::stock::write_file_atomically(target, i % 2 ? old_content : new_content, shell::stock::UMASKED_FILE))
                    ::_exit(3);
        }
        // Between 0 and 29,999 microseconds, so over 40 rounds the kill lands at different points
        // of a write.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        ::kill(writer, SIGKILL);
        int status = 0;
        // Reaped before the file is read, so the writer is surely gone and cannot change it during
        // the check.
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: a write failed";
        const std::string seen = slurp(target);
        ASSERT_TRUE(seen == old_content || seen == new_content) << "round " << round << ": torn file of " << seen.size() << " bytes";
        // The final mode must already be there whenever the file is visible: with a umask of 022,
        // 0666 becomes 0644.
        EXPECT_EQ(mode_of(target), 0666u & ~current_umask());
    }
}

}  // namespace
}  // namespace orvia::misc::testing
