// A FIFO where a command reads or writes a user's path: every such command answers at once with
// the error that names the path, instead of waiting for the FIFO's other end, which may never
// come and would hold a pool thread (and the call) for good.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "plugins/misc/tests/fixture.hpp"
#include "plugins/misc/tests/small_disk.hpp"

namespace orvia::misc::testing {
namespace {

using namespace std::chrono_literals;

class UserPaths : public MiscTest {
protected:
    // The call's reply if it comes within a second. A call still waiting then is let go by
    // opening the FIFO's other end, so a fault fails the check instead of hanging the suite.
    struct Answer {
        shell::CommandReply reply;
        bool in_time;
    };
    Answer within_a_second(std::string_view command, nlohmann::json args, const std::string& fifo) {
        shell::Caller caller{"main", "main", "orvia-ui://localhost/", true};
        auto pending = driver->start_invoke(caller, "plugin:misc|" + std::string(command), std::move(args));
        const bool in_time = driver->pump_until([&] { return pending->ready(); }, 1s);
        if (!in_time) {
            const int other_end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (other_end >= 0) ::close(other_end);
            if (!driver->pump_until([&] { return pending->ready(); }))
                return {shell::CommandReply(fail("no reply at all")), false};
        }
        return {*pending->get(), in_time};
    }
};

TEST_F(UserPaths, AFifoAtAnyReadOrWritePathIsRefusedAtOnce) {
    ::signal(SIGPIPE, SIG_IGN);  // a faulty write into the let-go FIFO must fail, not kill the suite
    SmallDisk other(work / "other", "size=1m,mode=0777");
    ASSERT_TRUE(other.mounted()) << "tmpfs could not be mounted, errno " << other.error();
    spill(work / "a.txt", "alpha");
    fs::create_directory(work / "out");
    const std::string fifo = at("fifo");
    const std::string fifo_at_copy = at("out/a.txt");  // where copy_file of a.txt writes
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(fifo_at_copy.c_str(), 0600), 0);
    auto not_regular = [](const std::string& path) { return "\"" + path + "\" is not a regular file"; };

    struct Case {
        std::string command;
        nlohmann::json args;
        std::string fifo;
        std::string error;
    };
    const std::vector<Case> cases{
        {"read_text_file", {{"path", fifo}}, fifo, "Failed to read file " + fifo + ": " + not_regular(fifo)},
        {"copy_file", {{"src", fifo}, {"destDir", at("copies")}}, fifo,
         "Failed to copy file " + fifo + " -> \"" + at("copies/fifo") + "\": " + not_regular(fifo)},
        {"copy_file", {{"src", at("a.txt")}, {"destDir", at("out")}}, fifo_at_copy,
         "Failed to copy file " + at("a.txt") + " -> \"" + fifo_at_copy + "\": " + not_regular(fifo_at_copy)},
        {"write_base64_file", {{"path", fifo}, {"base64Content", "aGk="}}, fifo,
         "Failed to write binary file " + fifo + ": " + not_regular(fifo)},
        {"append_text_file", {{"path", fifo}, {"content", "line\n"}}, fifo,
         "Failed to open file " + fifo + ": " + not_regular(fifo)},
        // Across file systems the move falls back to the copy, which opens the FIFO.
        {"move_path", {{"src", fifo}, {"dest", at("other/moved")}}, fifo, "Failed to copy file: " + not_regular(fifo)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto [reply, in_time] = within_a_second(c.command, c.args, c.fifo);
        EXPECT_TRUE(in_time) << "the command waited on the FIFO";
        if (reply) {
            ADD_FAILURE() << "succeeded with " << reply->dump();
            continue;
        }
        EXPECT_EQ(reply.error().message, c.error);
    }
    struct stat info {};
    ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the refused move kept its source";

    auto [batch, in_time] = within_a_second("batch_read_text_files", {{"paths", {fifo, at("a.txt")}}}, fifo);
    EXPECT_TRUE(in_time);
    ASSERT_TRUE(batch) << batch.error().message;
    EXPECT_EQ(*batch, (shell::JsonValue{{at("a.txt"), "alpha"}}));
}

}  // namespace
}  // namespace orvia::misc::testing
