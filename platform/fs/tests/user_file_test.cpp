// The open of a user's path on every kind of node: only regular files (and folders where a
// folder is meant) come back, nothing waits for the other end of a FIFO, and what comes back
// is blocking again.

#include "platform/fs/user_file.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/tests/temp_folder.hpp"

namespace orvia::files::testing {
namespace {

// Opens on a thread; a call still waiting after a second is let go by opening the FIFO's other
// end, so that a fault shows as a failed check and not as a hung suite.
struct Outcome {
    FileResult<Descriptor> result;
    // False when the call had to be let go; `result` then still holds what the open finally gave.
    bool answered_in_time;
};
// `fifo` is the node used to release a stuck call and need not be the path under test. The task
// holds `path` and `flags` by reference, which is valid because the thread is joined before the
// return.
Outcome open_within_a_second(const std::string& path, int flags, const std::string& fifo) {
    std::packaged_task<FileResult<Descriptor>()> task([&] { return open_user_file(path, flags); });
    // The future must be taken before the task is moved into the thread; a moved-from task has no
    // result to wait for.
    auto answer = task.get_future();
    std::thread worker(std::move(task));
    const bool in_time = answer.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    if (!in_time) {
        // On Linux, opening a FIFO with O_RDWR does not wait and counts as both reader and writer,
        // so it releases a call stuck on either side.
        const int other_end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (other_end >= 0) ::close(other_end);
    }
    // Destroying a thread that was not joined would end the whole process.
    worker.join();
    return {answer.get(), in_time};
}

TEST(OpenUserFile, TakesRegularFilesOnlyAndNeverWaits) {
    TempFolder work;
    spill(work / "file", "content");
    std::filesystem::create_directory(work / "folder");
    ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = work / "socket";
    // The strict comparison leaves room for a final zero byte. copy() does not write one; it comes
    // from the zeroed `address`.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    // Binding creates the socket's node in the folder, which is all the cases need; nothing
    // listens or connects.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    auto not_regular = [](const std::string& path) { return "\"" + path + "\" is not a regular file"; };
    struct Case {
        std::string path;
        int flags;
        std::optional<std::string> error;  // none: opened
    };
    // The flags matter as much as the node: a folder opens only with O_DIRECTORY, and a FIFO is
    // tried for reading and for writing because each side would wait for the other. In the last
    // row the explicit length 2 keeps the NUL and the x. Cut at the NUL, that path would name the
    // existing file and open it, so the error shows that the whole string is checked.
    const std::vector<Case> cases{
        {work / "file", O_RDONLY, {}},
        {work / "file", O_WRONLY | O_APPEND, {}},
        {work / "folder", O_RDONLY, "Is a directory (os error 21)"},
        {work / "folder", O_RDONLY | O_DIRECTORY, {}},
        {work / "fifo", O_RDONLY, not_regular(work / "fifo")},
        {work / "fifo", O_WRONLY | O_CREAT | O_TRUNC, not_regular(work / "fifo")},
        {work / "fifo", O_WRONLY | O_APPEND | O_CREAT, not_regular(work / "fifo")},
        {work / "fifo", O_RDONLY | O_DIRECTORY, "Not a directory (os error 20)"},
        {socket_path, O_RDONLY, not_regular(socket_path)},
        {socket_path, O_WRONLY, not_regular(socket_path)},
        {"/dev/null", O_WRONLY | O_TRUNC, not_regular("/dev/null")},
        {work / "missing", O_RDONLY, "No such file or directory (os error 2)"},
        {work / "file" + std::string("\0x", 2), O_RDONLY, "file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
        auto [opened, in_time] = open_within_a_second(c.path, c.flags, work / "fifo");
        EXPECT_TRUE(in_time) << "the open waited for the other end";
        if (!c.error) {
            ASSERT_TRUE(opened) << opened.error().text;
            // A descriptor left non-blocking would pass that behaviour on to its later user, so
            // the flag must be off after every successful open.
            EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << "left non-blocking";
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().text, *c.error);
        }
    }
    ::close(listener);
}

TEST(OpenUserFile, TruncatesOnlyWhatProvedRegular) {
    TempFolder work;
    spill(work / "file", "old content");
    auto opened = open_user_file(work / "file", O_WRONLY | O_TRUNC);
    ASSERT_TRUE(opened) << opened.error().text;
    // Read through a second open while the first descriptor is still held: the file is emptied by
    // the open itself, not by closing.
    EXPECT_EQ(slurp(work / "file"), "");
    // With O_EXCL an existing file would be an error, so success means that this call made the
    // file.
    auto created = open_user_file(work / "new", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_TRUE(created) << created.error().text;
    struct stat info {};
    ASSERT_EQ(::fstat(created->get(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST(SettleUserFile, ChecksADescriptorOpenedElsewhere) {
    TempFolder work;
    ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
    // With O_NONBLOCK, opening a FIFO for reading returns at once; without it the test would wait
    // for a writer that never comes.
    Descriptor fifo(::open((work / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fifo);
    auto settled = settle_user_file(fifo.get(), work / "fifo");
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().text, "\"" + (work / "fifo") + "\" is not a regular file");

    spill(work / "file", "x");
    // The flag is set on purpose, so that finding it cleared below shows the call did it.
    Descriptor file(::open((work / "file").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(settle_user_file(file.get(), work / "file"));
    EXPECT_EQ(::fcntl(file.get(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace orvia::files::testing
