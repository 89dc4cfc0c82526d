/*
 * Exercises the launch channel between real processes: Probe spawns a separate program on a
 * temporary folder and reads its output, so locks, sockets and death by signal act as they do
 * between two launches. Tests that need a running primary first wait for its line "primary",
 * printed once its listener is started; without that wait, which process gets the claim would be a
 * race. send_raw goes around the client code to deliver bytes that an ordinary launch would not
 * send.
 */
#include "platform/shell/plugins/single-instance/channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <gtest/gtest.h>

#include "platform/shell/plugins/support/tests/temp_folder.hpp"

extern char** environ;

namespace orvia::shell::single_instance {
namespace {

using stock::testing::TempFolder;
using namespace std::chrono_literals;

// One run of the probe program, its standard output read line by line.
class Probe {
public:
    Probe(const std::filesystem::path& folder, std::vector<std::string> args, const std::string& cwd = "/") {
        int fds[2];
        // Both ends close on exec, so probes started later do not inherit them; a stray copy of
        // the write end would hide the end of this probe's output. The copy that dup2 makes below
        // lacks the flag, so the child keeps its standard output.
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // The probe reports what getcwd tells it, so this is the cwd that the primary's JSON line
        // must show.
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<std::string> argv{PROBE_PROGRAM, folder.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        // The raw pointers point into the strings of argv, which must not change from here until
        // the spawn.
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        if (posix_spawn(&m_pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_out = fds[0];
    }
    // SIGKILL leaves the probe no chance to tidy up, which the tests about a dead primary rely on.
    // Waiting for it ensures that its descriptors are closed before the next statement runs. After
    // wait() the pid is -1 and both calls must be skipped, because kill(-1) signals every process
    // this user may signal.
    ~Probe() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }
    // The next line, or "" after the time-out.
    std::string line(std::chrono::milliseconds timeout = 5s) {
        // The deadline is fixed once, so output that trickles in does not extend the wait. Text
        // after the newline stays in m_buffer for the next call: after reading "primary" and half
        // a JSON line in one go, the half line is kept and completed later.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string text = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return text;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry{m_out, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[4096];
            ssize_t got = ::read(m_out, chunk, sizeof chunk);
            // End of output gives "" as well, so a caller cannot tell an ended probe from a silent
            // one.
            if (got <= 0) return "";
            m_buffer.append(chunk, static_cast<size_t>(got));
        }
    }
    // Blocks until the probe ends and gives its exit code, or -1 when a signal ended it. Clearing
    // m_pid keeps the destructor from signalling a pid that has already been reaped.
    int wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void terminate() { ::kill(m_pid, SIGTERM); }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

// The mode 0700 is what the channel demands of its folder. The returned path converts to an
// InstancePlaces that keeps both the lock and the socket in this one folder.
std::filesystem::path private_folder(const TempFolder& temp) {
    auto folder = temp.path() / "app.orvia";
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

// Sends raw bytes to the primary as a second launch would, and returns what came back.
std::string send_raw(const std::filesystem::path& folder, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path(folder).value().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // The half close above marks the end of the message but leaves this side open for the receipt.
    // A connection dropped by the primary also wakes poll, so a refusal does not cost the full
    // three seconds.
    char reply[16];
    pollfd entry{fd, POLLIN, 0};
    ::poll(&entry, 1, 3000);
    // Without MSG_DONTWAIT a primary that stays silent past the poll would block the test here.
    // Silence, an error and a closed connection all come back as "".
    ssize_t got = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    ::close(fd);
    return got > 0 ? std::string(reply, static_cast<size_t>(got)) : "";
}

TEST(SingleInstance, LaunchMessageRoundTripsAnyBytes) {
    // The arguments include an embedded null byte, an empty string and a lone \xe9, which is not
    // valid UTF-8. The explicit length 3 keeps the part after the null.
    Launch launch{{"orvia://open?x=1", std::string("a\0b", 3), "", "caf\xe9"}, "/home/u/w d"};
    EXPECT_EQ(decode_launch(encode_launch(launch)).value(), launch);
    const std::string bytes = encode_launch(launch);
    // One byte too few and one too many must both fail: the decoder has to use up the message
    // exactly.
    EXPECT_FALSE(decode_launch(bytes.substr(0, bytes.size() - 1)).ok());
    EXPECT_FALSE(decode_launch(bytes + "x").ok());
    EXPECT_FALSE(decode_launch("OSI1\xff\xff\xff\x7f").ok());  // a count larger than the message
    EXPECT_FALSE(decode_launch("HTTP/1.1").ok());
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsAndFolderToTheFirst) {
    TempFolder temp;
    const auto folder = private_folder(temp);
    Probe first(folder, {"--first"});
    ASSERT_EQ(first.line(), "primary");

    Probe second(folder, {"orvia://deep/link", "two words"}, temp.path().string());
    // A probe that became the primary would run until a signal, so getting 0 here means the launch
    // was handed over; a failed claim would give 2.
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(first.line(), R"({"args":["orvia://deep/link","two words"],"cwd":")" + temp.path().string() + "\"}");

    // A launch without arguments still counts as a launch, and the primary goes on serving after
    // its first one.
    Probe third(folder, {});
    EXPECT_EQ(third.wait(), 0);
    EXPECT_EQ(first.line(), R"({"args":[],"cwd":"/"})");
}

TEST(SingleInstance, LaunchAfterThePrimaryDiedBecomesThePrimary) {
    TempFolder temp;
    const auto folder = private_folder(temp);
    {
        Probe crashed(folder, {});
        ASSERT_EQ(crashed.line(), "primary");
    }  // killed: its socket file stays behind
    // The test only means something if the dead primary's socket file is still there: the next one
    // has to get past it to listen on the same path.
    ASSERT_TRUE(std::filesystem::exists(socket_path(folder).value()));
    Probe next(folder, {});
    ASSERT_EQ(next.line(), "primary");
    Probe second(folder, {"x"});
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(next.line(), R"({"args":["x"],"cwd":"/"})");
}

TEST(SingleInstance, ClaimAloneSendsNothingToARunningPrimary) {
    TempFolder temp;
    const auto folder = private_folder(temp);
    {
        Probe primary(folder, {});
        ASSERT_EQ(primary.line(), "primary");
        auto claimed = try_claim(folder);
        ASSERT_TRUE(claimed) << claimed.error().message;
        // Losing the claim is not an error: the result itself is good and the optional inside it
        // is empty.
        EXPECT_FALSE(claimed->has_value());
        // Silence is the expected outcome, so the whole time-out is spent on each run; hence 500
        // ms instead of the default 5 s.
        EXPECT_EQ(primary.line(500ms), "") << "the primary heard of a launch";
    }  // killed
    auto claimed = try_claim(folder);
    ASSERT_TRUE(claimed) << claimed.error().message;
    ASSERT_TRUE(claimed->has_value()) << "the claim is free once the primary is gone";
    // The first claim is still alive in claimed, so this shows that the lock also shuts out a
    // second claim from the same process.
    auto again = try_claim(folder);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->has_value()) << "the claim is held";
}

TEST(SingleInstance, BadMessagesAreDroppedAndThePrimaryKeepsServing) {
    TempFolder temp;
    const auto folder = private_folder(temp);
    Probe first(folder, {});
    ASSERT_EQ(first.line(), "primary");

    // The primary may hang up while bytes are still on their way; MSG_NOSIGNAL in send_raw turns
    // that into an error where a SIGPIPE would end the test program.
    EXPECT_EQ(send_raw(folder, std::string(MAX_MESSAGE_BYTES + 100, 'x')), "");
    EXPECT_EQ(first.line(), "warning: a second launch sent an oversized message; dropped");
    EXPECT_EQ(send_raw(folder, "garbage"), "");
    EXPECT_EQ(first.line(), "warning: a second launch sent a malformed message (not a launch message); dropped");

    // A peer that connects and says nothing is cut off after the peer time-out.
    int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path(folder).value().c_str());
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The probe starts its listener with a peer time-out of 500 ms, well within the 5 s that
    // line() waits.
    EXPECT_EQ(first.line(), "warning: a second launch did not finish its message in time; dropped");
    ::close(idle);

    // The receipt is the single byte 1. Getting it after three bad peers shows that none of them
    // stopped the primary from accepting.
    EXPECT_EQ(send_raw(folder, encode_launch({{"ok"}, "/tmp"})), "\x01");
    EXPECT_EQ(first.line(), R"({"args":["ok"],"cwd":"/tmp"})");
}

TEST(SingleInstance, LaunchIsServedWhileIdleConnectionsHoldTheLimit) {
    TempFolder temp;
    const auto folder = private_folder(temp);
    Probe first(folder, {});
    ASSERT_EQ(first.line(), "primary");

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path(folder).value().c_str());
    std::vector<int> held;
    // The connections stay open on this side, so room for the real launch can only come from the
    // primary dropping some. The real one connects last and is therefore not the oldest.
    for (int i = 0; i < 100; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        held.push_back(fd);
    }
    Probe second(folder, {"real"});
    EXPECT_EQ(second.wait(), 0);

    const std::string limit_line =
        "warning: more than " + std::to_string(MAX_PENDING_LAUNCHES) + " second launches at once; the oldest waiting ones "
        "are dropped";
    // Up to 85 connections are over the limit (100 held and the real one, less 16), yet the notice
    // is expected once for the whole burst.
    int limit_lines = 0;
    bool served = false;
    // Warnings about dropped idle peers may come before the launch in any number, so they are
    // skipped; any other line fails the test, and so does silence.
    while (!served) {
        const std::string line = first.line();
        ASSERT_FALSE(line.empty()) << "the launch was not served";
        if (line == limit_line) ++limit_lines;
        served = line == R"({"args":["real"],"cwd":"/"})";
        if (!served) {
            ASSERT_TRUE(line.starts_with("warning: ")) << line;
        }
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(limit_lines, 1);
    for (int fd : held) ::close(fd);
}

TEST(SingleInstance, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TempFolder temp;
    const auto folder = private_folder(temp);
    Probe first(folder, {});
    ASSERT_EQ(first.line(), "primary");
    // Open the way for the other user, so that only the peer check stands between.
    ::chmod(temp.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0711);
    ::chmod(socket_path(folder).value().c_str(), 0777);

    // Giving up root with setuid cannot be undone, so a child does it and the test process keeps
    // its user.
    pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first, since after setuid the right to change it is gone. Exit
        // code 10 means the switch failed, 11 that a receipt came back. _exit skips destructors,
        // so the child's copy of first does not kill the probe.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        ::_exit(send_raw(folder, encode_launch({{"intruder"}, "/"})).empty() ? 0 : 11);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's launch got a receipt";
    // An empty reply could also come from a primary that merely stayed silent; this line proves
    // that the user check refused the launch.
    EXPECT_EQ(first.line(), "warning: refused a second launch from another user");
}

TEST(SingleInstance, FolderOthersCanEnterIsRefused) {
    TempFolder temp;
    const auto folder = temp.path() / "app.orvia";
    // The umask may narrow the mode given to mkdir: with 077 the folder would come out as 0700 and
    // be accepted. The chmod that follows sets 0755 whatever the umask.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ::chmod(folder.c_str(), 0755);
    auto outcome = claim_or_forward(folder, {});
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, folder.string() + " is not a private folder of this user");

    // A symbolic link to a private folder could be swapped under us: refused as well.
    const auto real = temp.path() / "real";
    // The target itself meets the rules, so the link is the only reason left for a refusal.
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    const auto link = temp.path() / "link";
    std::filesystem::create_directory_symlink(real, link);
    EXPECT_FALSE(claim_or_forward(link, {}).ok());
}

// The variables as they were, back at the end of a test that changes them.
class SavedEnvironment {
public:
    explicit SavedEnvironment(std::vector<std::string> names) {
        for (auto& name : names) {
            const char* value = std::getenv(name.c_str());
            // An unset variable is saved as nullopt, apart from one set to "", so that the
            // destructor can unset it again. The text is copied because a later setenv may
            // overwrite what getenv returned.
            m_saved.emplace_back(std::move(name), value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~SavedEnvironment() {
        for (const auto& [name, value] : m_saved)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(SingleInstance, FolderIsUnderTheRuntimeFolderOrAPerUserFallback) {
    SavedEnvironment saved({"XDG_RUNTIME_DIR", "TMPDIR", "XDG_DATA_HOME"});
    TempFolder temp;
    ::chmod(temp.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
    auto folder = instance_folder("app.orvia");
    ASSERT_TRUE(folder.ok()) << folder.error().message;
    EXPECT_EQ(*folder, temp.path() / "app.orvia");
    EXPECT_EQ(stock::testing::mode_of(*folder), 0700u);

    ::setenv("XDG_RUNTIME_DIR", (temp.path() / "missing").c_str(), 1);
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    // A runtime variable naming a folder that does not exist counts as no runtime folder. For user
    // 1000 the fallback is "app.orvia-1000" under TMPDIR.
    folder = instance_folder("app.orvia");
    ASSERT_TRUE(folder.ok()) << folder.error().message;
    EXPECT_EQ(*folder, temp.path() / ("app.orvia-" + std::to_string(::geteuid())));

    // The lock's place is the data folder, made when missing, whatever the runtime folder.
    ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
    // Neither "data" nor the app's folder inside it exists yet, so this call has to create both
    // levels.
    auto places = instance_places("app.orvia");
    ASSERT_TRUE(places.ok()) << places.error().message;
    EXPECT_EQ(places->profile, temp.path() / "data/app.orvia");
    EXPECT_TRUE(std::filesystem::is_directory(places->profile));
    EXPECT_EQ(places->sockets, *folder);
}

// Scoped PROBE_SOCKET_FOLDER for the probes started meanwhile.
struct SocketFolder {
    // A probe gets its copy of the environment when it is spawned, so the variable need only last
    // until the Probe constructor returns.
    explicit SocketFolder(const std::filesystem::path& folder) { ::setenv("PROBE_SOCKET_FOLDER", folder.c_str(), 1); }
    ~SocketFolder() { ::unsetenv("PROBE_SOCKET_FOLDER"); }
};

// A launch from cron or ssh has no runtime folder, or another one: it still meets the instance
// running on its data folder, and hands over to it.
TEST(SingleInstance, LaunchesOnOneDataFolderMeetWhateverTheirSocketFolder) {
    TempFolder temp;
    const auto profile = private_folder(temp);
    std::optional<Probe> first;
    {
        SocketFolder sockets(temp.path() / "run-one");
        first.emplace(profile, std::vector<std::string>{});
        ASSERT_EQ(first->line(), "primary");
    }
    // The primary listens in run-one, and neither of these folders is that one, so a launch can
    // find it only through the address published in the profile folder.
    for (const auto& other : {temp.path() / "run-two", profile}) {
        SCOPED_TRACE(other.string());
        SocketFolder sockets(other);
        Probe second(profile, {other.string()});
        // Read before wait(): a launch that wrongly became a primary would never exit, and this
        // check ends the test before it could hang.
        ASSERT_EQ(first->line(), R"({"args":[")" + other.string() + R"("],"cwd":"/"})") << "not handed over";
        EXPECT_EQ(second.wait(), 0);
    }
}

// Two data folders are two profiles, also when their sockets share a folder.
TEST(SingleInstance, ProfilesSharingASocketFolderKeepTheirOwnInstances) {
    TempFolder temp;
    const auto one = temp.path() / "one";
    const auto two = temp.path() / "two";
    ::mkdir(one.c_str(), 0700);
    ::mkdir(two.c_str(), 0700);
    SocketFolder sockets(temp.path() / "run");
    Probe first(one, {});
    ASSERT_EQ(first.line(), "primary");
    Probe second(two, {});
    ASSERT_EQ(second.line(), "primary");
    // Each launch carries its profile's name, so a line that reached the wrong primary would not
    // match. The second round shows that serving one profile left the other's socket in place.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [profile, primary] : {std::pair{one, &first}, std::pair{two, &second}}) {
            Probe launch(profile, {profile.filename().string()});
            ASSERT_EQ(primary->line(), R"({"args":[")" + profile.filename().string() + R"("],"cwd":"/"})");
            EXPECT_EQ(launch.wait(), 0);
        }
    }
}

TEST(SingleInstance, FolderInTheSocketsPlaceIsNamed) {
    TempFolder temp;
    const auto folder = private_folder(temp);
    // The path depends on the profile folder's identity alone, so it is known before anything
    // listens there.
    const auto socket = socket_path(folder).value();
    ASSERT_EQ(::mkdir(socket.c_str(), 0700), 0);
    // A socket file left by a dead primary is taken over, but a folder is not: the claim fails and
    // the message says what is in the way.
    auto claimed = try_claim(folder);
    ASSERT_FALSE(claimed.ok());
    EXPECT_EQ(claimed.error().message, "Failed to listen on " + socket.string() +
                                           ": a folder is in the socket's place: Address already in use (os error 98)");
    // The claim went with the failure: the next start after the folder is gone succeeds.
    ASSERT_EQ(::rmdir(socket.c_str()), 0);
    auto again = try_claim(folder);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_TRUE(again->has_value());
}

}  // namespace
}  // namespace orvia::shell::single_instance
