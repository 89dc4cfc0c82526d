#include "platform/shell/plugins/opener/opener.hpp"

#include <fcntl.h>

#include <algorithm>
#include <sstream>
#include <thread>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/shell/plugins/support/tests/temp_folder.hpp"

// Handed to posix_spawnp, so a child sees the bus address that SetUp() has put into the
// environment by then.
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
    // argv is taken by value because posix_spawnp wants mutable char pointers, which point into
    // these strings for the length of the call.
    explicit Child(std::vector<std::string> argv) {
        int fds[2];
        // Both ends are close-on-exec. The copy that adddup2 makes as descriptor 1 is not, so the
        // child inherits the pipe as its standard output only, and closing the write end here lets
        // the reader see end of file once the child is gone.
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
    // The guard matters after a failed spawn: m_pid is then -1, and kill(-1, ...) would signal
    // every process the user may signal.
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }
    // Reads one byte at a time so that nothing after the newline is consumed. The 5000 ms limit
    // applies to each byte, not to the whole line. Gives an empty string when the child never
    // started or ended without output.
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
        // --print-address=1 writes the bus address to standard output, where first_line() picks it
        // up; it also shows that the daemon is listening.
        daemon = std::make_unique<Child>(std::vector<std::string>{
            "dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + (temp / "bus.conf").string()});
        const std::string address = daemon->first_line();
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start (package dbus-daemon)";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    // Waiting for "ready" ensures the bus name is owned before a test sends its request; otherwise
    // the call could arrive too early and take the fallback path.
    void start_file_manager(bool stall = false) {
        std::vector<std::string> argv{FILE_MANAGER_STAND_IN, (temp / "shown").string()};
        if (stall) argv.push_back("--stall");
        file_manager = std::make_unique<Child>(argv);
        ASSERT_EQ(file_manager->first_line(), "ready");
    }

    // Members are destroyed in reverse order: the file manager is killed first, then the daemon,
    // and the folder holding their socket and record goes last.
    TempFolder temp;
    boost::asio::io_context io;
    std::unique_ptr<Child> daemon;
    std::unique_ptr<Child> file_manager;
};

TEST_F(PrivateBus, RevealShowsTheResolvedItemInTheFileManager) {
    start_file_manager();
    std::filesystem::create_directory(temp / "My Files");
    spill(temp / "My Files" / "report #1.txt", "x");
    // The link must not show up in the request: realpath() turns it into the file it points to,
    // and the second call below loses its ".." in the same way.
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
    // The item fails to resolve before the bus is used, so the running file manager has recorded
    // nothing.
    EXPECT_FALSE(std::filesystem::exists(temp / "shown"));
}

// Without a file manager answering, each distinct containing folder is opened instead, and the
// warning says why.
TEST_F(PrivateBus, RevealWithoutAFileManagerOpensTheContainingFolder) {
    struct Case {
        const char* name;
        bool stalled_file_manager;
        std::vector<std::string> items;  // below the temporary folder
        std::string opened;              // the fake opener's arguments, one line each
    };
    std::filesystem::create_directories(temp / "docs" / "sub dir");
    spill(temp / "docs" / "a.txt", "a");
    spill(temp / "docs" / "b.txt", "b");
    spill(temp / "docs" / "sub dir" / "c.txt", "c");
    const std::string docs = (temp / "docs").string();
    const Case cases[] = {
        {"no file manager", false, {"docs/a.txt"}, docs + "\n"},
        {"one folder for two items", false, {"docs/a.txt", "docs/b.txt"}, docs + "\n"},
        {"two folders", false, {"docs/a.txt", "docs/sub dir/c.txt"}, docs + "\n" + docs + "/sub dir\n"},
        {"a folder itself", false, {"docs/sub dir"}, docs + "\n"},
        {"stalled file manager", true, {"docs/b.txt"}, docs + "\n"},
    };
    const auto record = temp / "opened";
    // Appends to the record, since the case with two folders starts the script twice.
    spill(temp / "fake-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + record.string() + "\n");
    std::filesystem::permissions(temp / "fake-open", std::filesystem::perms::owner_all);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lines left by the previous case would satisfy the polling below too early.
        std::filesystem::remove(record);
        if (c.stalled_file_manager) start_file_manager(/*stall=*/true);
        std::vector<std::string> warnings;
        OpenerSettings settings{(temp / "fake-open").string(), 300ms,
                                [&](const std::string& line) { warnings.push_back(line); }};
        Opener opener(io.get_executor(), settings);
        std::vector<std::string> items;
        for (const auto& item : c.items) items.push_back((temp / item).string());

        auto revealed = opener.reveal_items(items);
        ASSERT_TRUE(revealed.ok()) << revealed.error().message;
        auto line_count = [](const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); };
        const size_t lines = line_count(c.opened);
        // The io_context may run out of work before the programs have written: poll by time.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (line_count(slurp(record)) < lines && std::chrono::steady_clock::now() < deadline) {
            // An io_context that ran out of work stays stopped, and run_for() would return at once
            // without this restart. The sleep after it keeps the loop from spinning in that case.
            io.restart();
            io.run_for(20ms);
            std::this_thread::sleep_for(10ms);
        }
        // Each folder is opened by a program of its own: they may finish in any order.
        auto sorted_lines = [](const std::string& text) {
            std::vector<std::string> out;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) out.push_back(line);
            std::sort(out.begin(), out.end());
            return out;
        };
        EXPECT_EQ(sorted_lines(slurp(record)), sorted_lines(c.opened));
        // One warning for each folder opened, not for each item: two files in docs give one
        // warning, while docs and "docs/sub dir" give two.
        ASSERT_EQ(warnings.size(), lines);
        EXPECT_EQ(warnings[0].rfind("no file manager answered: ", 0), 0u) << warnings[0];
        EXPECT_NE(warnings[0].find("; opened the containing folder " + docs), std::string::npos) << warnings[0];
    }
}

TEST_F(PrivateBus, RevealFailsWhenTheFolderCannotBeOpenedEither) {
    spill(temp / "a.txt", "a");
    // Only the program is set; the time-out keeps its default and there is no warning sink, which
    // reveal_items() has to tolerate.
    Opener opener(io.get_executor(), {"orvia-no-such-opener"});
    auto revealed = opener.reveal((temp / "a.txt").string());
    ASSERT_FALSE(revealed.ok());
    // Searching backwards from position 0 can match only at the start, so this checks a prefix.
    // The message must carry both causes: the bus failure first, then the failed fallback.
    EXPECT_EQ(revealed.error().message.rfind("no file manager answered: ", 0), 0u) << revealed.error().message;
    EXPECT_NE(revealed.error().message.find("failed too: No such file or directory (os error 2)"), std::string::npos)
        << revealed.error().message;
}

TEST(Opener, StartsTheProgramDetachedAndReapsIt) {
    TempFolder temp;
    const auto record = temp / "record";
    // Records the script's pid, its session id (the sixth field of its stat entry), the target of
    // its standard input and its arguments. Writing to a ".tmp" file and renaming it means that
    // the record, once it exists, is complete.
    spill(temp / "fake-open",
          "#!/bin/sh\n"
          "{ echo $$; cut -d' ' -f6 /proc/$$/stat; readlink /proc/$$/fd/0; printf '%s\\n' \"$@\"; } > "
          + record.string() + ".tmp\n"
          "mv " + record.string() + ".tmp " + record.string() + "\n");
    std::filesystem::permissions(temp / "fake-open", std::filesystem::perms::owner_all);
    boost::asio::io_context io;
    Opener opener(io.get_executor(), {(temp / "fake-open").string()});

    ASSERT_TRUE(opener.open("/a path/with spaces").ok());
    // Waits at most 200 rounds of 20 ms, about 4 s.
    for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) io.run_for(20ms);
    std::istringstream lines(slurp(record));
    pid_t pid = 0;
    pid_t session = 0;
    std::string stdin_target, argument;
    lines >> pid >> session >> stdin_target;
    // The >> before this leaves the newline unread; without dropping it, getline() would return an
    // empty line instead of the argument.
    lines.ignore();
    std::getline(lines, argument);
    EXPECT_EQ(session, pid) << "the program leads a session of its own";
    EXPECT_EQ(stdin_target, "/dev/null");
    EXPECT_EQ(argument, "/a path/with spaces");

    // Reaped, not left as a zombie: the pid is gone altogether.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        io.run_for(20ms);
        // Signal 0 only probes the pid. It still succeeds on a zombie, so ESRCH shows that the
        // child has been waited for.
        gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    EXPECT_TRUE(gone);
}

TEST(Opener, PathThatLooksLikeAnOptionIsHandedOverAsAPath) {
    TempFolder temp;
    const auto record = temp / "record";
    // printf adds no newline here, so the record can be compared with the argument exactly.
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
    // The failure to execute comes back from open() itself, although the program would have run
    // detached.
    auto opened = opener.open("/tmp");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message, "No such file or directory (os error 2)");
    // The explicit length of 6 keeps the embedded NUL and the "x" after it; a plain literal would
    // end at "/tmp".
    EXPECT_FALSE(opener.open(std::string("/tmp\0x", 6)).ok());
}

// An international domain name is refused before anything is started; a non-ASCII path, query or
// user name is not a domain name and is handed over.
TEST(Opener, InternationalDomainNamesAreRefused) {
    TempFolder temp;
    const auto record = temp / "record";
    spill(temp / "fake-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + record.string() + "\n");
    std::filesystem::permissions(temp / "fake-open", std::filesystem::perms::owner_all);
    boost::asio::io_context io;
    Opener opener(io.get_executor(), {(temp / "fake-open").string()});
    struct Case {
        const char* target;
        const char* refused_host;  // none: handed over
    };
    // The expected hosts are spelled as the user wrote them, capitals and port included, but
    // without user information and percent-decoded. The sftp URL takes the other branch of
    // international_host(), where the parser accepts the URL and its opaque host is decoded.
    // "sftp:bücher.invalid" has no "//" and thus no host, so it is handed over.
    const Case cases[] = {
        {"https://bücher.invalid/b", "bücher.invalid"},
        {"HTTP://user:pw@BÜ.example:8080/x", "BÜ.example:8080"},
        {"ftp://例え.jp", "例え.jp"},
        {"https://b%C3%BCcher.invalid/", "bücher.invalid"},
        // Spellings the URL parser reads as the same host.
        {"https:bücher.invalid/", "bücher.invalid"},
        {"https:/bücher.invalid/", "bücher.invalid"},
        {"https:\\\\bücher.invalid/", "bücher.invalid"},
        {" https://bücher.invalid/", "bücher.invalid"},
        {"ht\ttps://bücher.invalid/", "bücher.invalid"},
        {"HTTPS:\\/u:p@b%C3%BCcher.invalid:81\\x", "bücher.invalid:81"},
        {"sftp://bücher.invalid/x", "bücher.invalid"},
        {"sftp:bücher.invalid", nullptr},
        {"https://xn--bcher-kva.invalid/b", nullptr},
        {"https://a.example/bücher?q=ü#ü", nullptr},
        {"https://üser@a.example/", nullptr},
        {"/home/u/bücher://x", nullptr},
    };
    std::vector<std::string> handed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto opened = opener.open(c.target);
        if (c.refused_host) {
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error().message,
                      std::string("international (non-ASCII) domain names are not supported: ") + c.refused_host);
        } else {
            EXPECT_TRUE(opened.ok());
            // Collects what the script should receive; the final comparison therefore also fails
            // if a refused target was started after all.
            handed.push_back(c.target);
        }
    }
    // The programs run side by side: their lines come in any order.
    auto reached = [&] {
        std::vector<std::string> lines;
        std::istringstream text(slurp(record));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    std::sort(handed.begin(), handed.end());
    // Up to 250 rounds of 20 ms, 5 s in total. Both lists are sorted, so the comparison does not
    // depend on which script finished first.
    for (int i = 0; i < 250 && reached() != handed; ++i) io.run_for(20ms);
    EXPECT_EQ(reached(), handed) << "only the others reached the program";
}

TEST(Opener, FileUrlEscapesWhatIsNotPlain) {
    // The space becomes %20, the literal percent sign %25 so that decoding gives it back, and "ü"
    // its two UTF-8 bytes %C3%BC; slashes and the dot stay.
    EXPECT_EQ(file_url("/home/u/a b/100%/ü.txt"), "file:///home/u/a%20b/100%25/%C3%BC.txt");
}

}  // namespace
}  // namespace orvia::shell::opener
