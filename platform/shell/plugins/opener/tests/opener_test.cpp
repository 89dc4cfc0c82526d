#include "platform/shell/plugins/opener/opener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/shell/plugins/support/tests/temp_folder.hpp"

extern char** environ;

namespace orvia::shell::opener {
namespace {

using stock::testing::slurp;
using stock::testing::spill;
using stock::testing::TempFolder;
using namespace std::chrono_literals;

// A child process whose first output line is awaited.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> raw;
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        if (posix_spawnp(&m_pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_out = fds[0];
    }
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }
    std::string first_line() {
        std::string text;
        char c;
        pollfd entry{m_out, POLLIN, 0};
        while (::poll(&entry, 1, 5000) > 0 && ::read(m_out, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

// A private session bus with no activatable services.
class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        spill(temp / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:dir=" + temp.path().string() + "</listen>"
              "<auth>EXTERNAL</auth><policy context=\"default\">"
              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
              "<allow own=\"*\"/></policy></busconfig>\n");
        daemon = std::make_unique<Child>(std::vector<std::string>{
            "dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + (temp / "bus.conf").string()});
        const std::string address = daemon->first_line();
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start (package dbus-daemon)";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    void start_file_manager(bool stall = false) {
        std::vector<std::string> argv{FILE_MANAGER_STAND_IN, (temp / "shown").string()};
        if (stall) argv.push_back("--stall");
        file_manager = std::make_unique<Child>(argv);
        ASSERT_EQ(file_manager->first_line(), "ready");
    }

    TempFolder temp;
    boost::asio::io_context io;
    std::unique_ptr<Child> daemon;
    std::unique_ptr<Child> file_manager;
};

TEST_F(PrivateBus, RevealShowsTheResolvedItemInTheFileManager) {
    start_file_manager();
    std::filesystem::create_directory(temp / "My Files");
    spill(temp / "My Files" / "report #1.txt", "x");
    std::filesystem::create_symlink(temp / "My Files" / "report #1.txt", temp / "link");
    Opener opener(io.get_executor());

    ASSERT_TRUE(opener.reveal((temp / "link").string()).ok());
    ASSERT_TRUE(opener.reveal((temp / "My Files" / ".." / "My Files").string()).ok());
    const std::string base = file_url(temp.path());
    EXPECT_EQ(slurp(temp / "shown"), base + "/My%20Files/report%20%231.txt|\n" + base + "/My%20Files|\n");
}

TEST_F(PrivateBus, RevealOfAMissingItemIsThePlainSystemError) {
    start_file_manager();
    Opener opener(io.get_executor());
    auto revealed = opener.reveal((temp / "missing").string());
    ASSERT_FALSE(revealed.ok());
    EXPECT_EQ(revealed.error().message, "No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(temp / "shown"));
}

TEST_F(PrivateBus, RevealWithoutAFileManagerFails) {
    Opener opener(io.get_executor());
    auto revealed = opener.reveal(temp.path().string());
    ASSERT_FALSE(revealed.ok());
    EXPECT_EQ(revealed.error().message.rfind("no file manager answered: ", 0), 0u) << revealed.error().message;
}

TEST_F(PrivateBus, RevealGivesUpOnAStalledFileManager) {
    start_file_manager(/*stall=*/true);
    Opener opener(io.get_executor(), {"xdg-open", 300ms});
    const auto started = std::chrono::steady_clock::now();
    auto revealed = opener.reveal(temp.path().string());
    ASSERT_FALSE(revealed.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Opener, StartsTheProgramDetachedAndReapsIt) {
    TempFolder temp;
    const auto record = temp / "record";
    spill(temp / "fake-open",
          "#!/bin/sh\n"
          "{ echo $$; cut -d' ' -f6 /proc/$$/stat; readlink /proc/$$/fd/0; printf '%s\\n' \"$@\"; } > "
          + record.string() + ".tmp\n"
          "mv " + record.string() + ".tmp " + record.string() + "\n");
    std::filesystem::permissions(temp / "fake-open", std::filesystem::perms::owner_all);
    boost::asio::io_context io;
    Opener opener(io.get_executor(), {(temp / "fake-open").string()});

    ASSERT_TRUE(opener.open("/a path/with spaces").ok());
    for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) io.run_for(20ms);
    std::istringstream lines(slurp(record));
    pid_t pid = 0;
    pid_t session = 0;
    std::string stdin_target, argument;
    lines >> pid >> session >> stdin_target;
    lines.ignore();
    std::getline(lines, argument);
    EXPECT_EQ(session, pid) << "the program leads a session of its own";
    EXPECT_EQ(stdin_target, "/dev/null");
    EXPECT_EQ(argument, "/a path/with spaces");

    // Reaped, not left as a zombie: the pid is gone altogether.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        io.run_for(20ms);
        gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    EXPECT_TRUE(gone);
}

TEST(Opener, PathThatLooksLikeAnOptionIsHandedOverAsAPath) {
    TempFolder temp;
    const auto record = temp / "record";
    spill(temp / "fake-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + record.string() + ".tmp\nmv " + record.string() +
                                  ".tmp " + record.string() + "\n");
    std::filesystem::permissions(temp / "fake-open", std::filesystem::perms::owner_all);
    boost::asio::io_context io;
    Opener opener(io.get_executor(), {(temp / "fake-open").string()});
    ASSERT_TRUE(opener.open("--manual").ok());
    for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) io.run_for(20ms);
    EXPECT_EQ(slurp(record), "./--manual");
}

TEST(Opener, MissingProgramIsThePlainSystemError) {
    boost::asio::io_context io;
    Opener opener(io.get_executor(), {"orvia-no-such-opener"});
    auto opened = opener.open("/tmp");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message, "No such file or directory (os error 2)");
    EXPECT_FALSE(opener.open(std::string("/tmp\0x", 6)).ok());
}

TEST(Opener, FileUrlEscapesWhatIsNotPlain) {
    EXPECT_EQ(file_url("/home/u/a b/100%/ü.txt"), "file:///home/u/a%20b/100%25/%C3%BC.txt");
}

}  // namespace
}  // namespace orvia::shell::opener
