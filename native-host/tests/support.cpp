/*
 * Starts programs with piped standard streams and talks to them under deadlines, so that the tests
 * can drive a real host and a real WebSocket peer. ChildProcess does the pipe work; RuntimePeer
 * and HostProcess each own one and add a start-up line or length-prefixed JSON frames on top.
 * Output that arrives early is kept in a buffer shared by the reading calls, and error output is
 * gathered along the way for failure messages. The remaining helpers make temporary folders, files
 * and descriptors for the programs to read.
 */
#include "native-host/tests/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace orvia::native_host::testing {
namespace {

// Returns a full path because posix_spawn, unlike posix_spawnp, does not search PATH. Without a
// PATH variable two standard folders are tried.
std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const auto candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(name + " is not installed (scripts/setup installs it)");
}

// Stops at zero, because poll takes a negative time-out as "wait for ever".
long remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<long>(0, left.count());
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the child, apart from the copies that dup2 makes as
    // 0, 1 and 2. If the child inherited the writing end of its own input, close_stdin() would
    // never give it an end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE is set back to its default in case
    // the test process ignores it.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t empty;
    // The signal mask is inherited too; an empty one keeps a signal blocked here from staying
    // blocked in the child.
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args, env;
    // The pointers refer to the caller's strings, which stay alive until posix_spawn returns. Both
    // lists must end with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // This is the child's whole environment; nothing is added from the test process.
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    // posix_spawn returns the error number itself, so the message below is built from status and
    // not from errno.
    const int status = ::posix_spawn(&m_pid, argv[0].c_str(), &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends are closed here by now. A writing end left open in this process would keep
    // reads from seeing the end of the child's output.
    m_stdin = in[1];
    m_stdout = out[0];
    m_stderr_fd = err[0];
    if (status != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(status));
}

ChildProcess::~ChildProcess() {
    kill_now();
    for (int fd : {m_stdin, m_stdout, m_stderr_fd}) {
        if (fd >= 0) ::close(fd);
    }
}

void ChildProcess::kill_now() {
    // Once the child has been reaped its pid may belong to another process, so no signal may be
    // sent to it then.
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &m_status, 0);
        m_reaped = true;
    }
}

bool ChildProcess::write(std::string_view bytes) {
    // The writer ignores SIGPIPE per call: a host that has quit is a failed write here.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    bool ok = true;
    while (!bytes.empty()) {
        const ssize_t n = ::write(m_stdin, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        // A pipe may take only part of the data, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!ok) {
        // The zero time-out returns at once if no signal is pending. This has to come before the
        // old mask is restored, or the pending SIGPIPE would be delivered at that moment.
        timespec zero{};
        sigtimedwait(&block, nullptr, &zero);  // drop a pending SIGPIPE
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void ChildProcess::close_stdin() {
    if (m_stdin >= 0) ::close(m_stdin);
    // The -1 keeps the destructor from closing a descriptor number that may have been given out
    // again.
    m_stdin = -1;
}

void ChildProcess::close_stdout() {
    if (m_stdout >= 0) ::close(m_stdout);
    m_stdout = -1;
}

// The time limit covers the whole call, not each read. On a time-out or end of file the bytes that
// did arrive stay in the buffer for the next call.
std::optional<std::string> ChildProcess::read_stdout(std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_stdout_pending.size() < size) {
        pollfd fds[2] = {{m_stdout, POLLIN, 0}, {m_stderr_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(remaining_ms(deadline)));
        if (ready <= 0) return std::nullopt;
        // Error output is emptied while waiting, since a child blocked on a full error pipe would
        // never write the awaited output. After that pipe has closed its descriptor is -1, which
        // poll skips.
        if (fds[1].revents != 0) drain_stderr(0);
        if (fds[0].revents == 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(m_stdout, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        m_stdout_pending.append(chunk, static_cast<std::size_t>(n));
    }
    // One read may bring more than was asked for: of 10 bytes with size 4, the first 4 are
    // returned and 6 stay for the next call.
    std::string out = m_stdout_pending.substr(0, size);
    m_stdout_pending.erase(0, size);
    return out;
}

// Takes single bytes from the buffer, so whatever follows the newline is left for later reads. The
// newline is not part of the result.
std::optional<std::string> ChildProcess::read_stdout_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        auto c = read_stdout(1, std::chrono::milliseconds(remaining_ms(deadline)));
        if (!c) return std::nullopt;
        if (*c == "\n") return line;
        line += *c;
    }
}

std::chrono::milliseconds ChildProcess::cpu_time() const {
    std::stringstream stat(read_file("/proc/" + std::to_string(m_pid) + "/stat"));
    // The name in parentheses may hold spaces; utime and stime are the 12th and 13th fields after it.
    std::string fields;
    std::getline(stat, fields);
    // The last closing parenthesis is searched for because the name may contain one itself. Adding
    // 2 skips it and the space after it.
    std::stringstream after(fields.substr(fields.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 13 && after >> field; ++i) {
        if (i >= 12) ticks += std::stol(field);
    }
    // Multiplying first keeps the fraction of a second: at 100 ticks per second, 25 ticks give 250
    // ms, where dividing first would give 0.
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The limit applies to each wait for more data, not to the call as a whole; 0 takes only what is
// there already. With the descriptor at -1 poll just waits out the time.
void ChildProcess::drain_stderr(int timeout_ms) {
    for (;;) {
        pollfd fd{m_stderr_fd, POLLIN, 0};
        if (::poll(&fd, 1, timeout_ms) <= 0) return;
        char chunk[4096];
        const ssize_t n = ::read(m_stderr_fd, chunk, sizeof chunk);
        if (n <= 0) {
            ::close(m_stderr_fd);
            m_stderr_fd = -1;
            return;
        }
        m_stderr.append(chunk, static_cast<std::size_t>(n));
    }
}

// Returns the exit code, -1 if a signal ended the child, or -2 if it had to be killed here after
// the time-out.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_reaped) {
        // Besides emptying the pipe, this is the pause of up to 10 ms between two checks of the
        // child, and it still works as one after the error pipe has closed.
        drain_stderr(10);
        const pid_t done = ::waitpid(m_pid, &m_status, WNOHANG);
        if (done == m_pid) {
            m_reaped = true;
            break;
        }
        if (remaining_ms(deadline) == 0) {
            kill_now();
            return -2;
        }
    }
    // Whatever is still in the pipe after the exit.
    while (m_stderr_fd >= 0) drain_stderr(100);
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

RuntimePeer::RuntimePeer(const std::string& mode, const std::string& version)
    : m_process({find_on_path("node"), ORVIA_RUNTIME_PEER_JS, mode, version},
                {"NODE_PATH=/usr/share/nodejs", "PATH=/usr/bin:/bin"}) {
    // The constructor returns only after the peer has printed its port, so url() is usable from
    // then on.
    const auto line = m_process.read_stdout_line(10s);
    if (!line || !line->starts_with("PORT ")) {
        // Waiting collects the error output for the message, and kills the peer if it is still
        // running after a second.
        m_process.wait(1s);
        throw std::runtime_error("runtime peer did not start (is node-ws installed?): " + m_process.stderr_text());
    }
    m_port = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
}

std::string RuntimePeer::url(const std::string& target) const {
    return "ws://127.0.0.1:" + std::to_string(m_port) + target;
}

TempFolder::TempFolder() {
    // mkdtemp overwrites the six X characters in place, so the same string holds the real path
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvia-host-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempFolder::~TempFolder() {
    // Errors go into this variable because a destructor must not throw. Owner access is given back
    // first, or a folder closed by a test could not be emptied.
    std::error_code ignored;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Copies until the end of the stream without asking for the size, which matters for /proc files,
// whose reported size is 0. A file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_descriptor(const std::filesystem::path& home, const std::string& ws_url, const std::string& version,
                      std::uint32_t pid, std::uint64_t updated_at) {
    const nlohmann::json descriptor = {{"protocolVersion", 1}, {"pid", pid}, {"runtimeVersion", version},
                                       {"wsUrl", ws_url},      {"updatedAt", updated_at}};
    // Replaced whole, as the runtime does, so a host reading it never sees half a file.
    const auto path = home / "data" / "runtime" / "chrome" / "connection.json";
    // The temporary file is in the same folder, so the rename stays within one file system and
    // replaces the old file in one step.
    write_file(path.string() + ".tmp", descriptor.dump());
    std::filesystem::rename(path.string() + ".tmp", path);
}

// Copies the number in the machine's own byte order, as native messaging expects. On a
// little-endian machine 258 becomes 02 01 00 00.
std::string length_prefix(std::uint32_t length) {
    std::string prefix(4, '\0');
    std::memcpy(prefix.data(), &length, 4);
    return prefix;
}

// The length counts the bytes of the body without the prefix, so "{}" is sent as a length of 2 and
// six bytes in total.
std::string frame_bytes(std::string_view body) {
    return length_prefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

std::string frame(const nlohmann::json& value) { return frame_bytes(value.dump()); }

HostProcess::HostProcess(const std::vector<std::string>& environment, bool short_timeouts)
    : m_child({short_timeouts ? ORVIA_HOST_SHORT_TIMEOUTS_BINARY : ORVIA_HOST_BINARY}, environment) {}

// The time limit applies to the prefix and the body separately, so a call may take twice as long.
// If the body does not come, the prefix has already been consumed, and a later call would not
// start at a frame boundary.
std::optional<std::string> HostProcess::receive_raw(std::chrono::milliseconds timeout) {
    const auto prefix = m_child.read_stdout(4, timeout);
    if (!prefix) return std::nullopt;
    std::uint32_t length = 0;
    std::memcpy(&length, prefix->data(), 4);
    return m_child.read_stdout(length, timeout);
}

// An empty result means that no whole frame came; a body that is not JSON throws from parse
// instead.
std::optional<nlohmann::json> HostProcess::receive(std::chrono::milliseconds timeout) {
    auto body = receive_raw(timeout);
    if (!body) return std::nullopt;
    return nlohmann::json::parse(*body);
}

// The next frame is taken as the reply without comparing ids, so earlier replies must have been
// received before this is called.
nlohmann::json HostProcess::request(const nlohmann::json& request) {
    if (!send(request)) throw std::runtime_error("host closed its input");
    auto reply = receive();
    if (!reply) throw std::runtime_error("no reply from host; stderr: " + m_child.stderr_text());
    return *reply;
}

}  // namespace orvia::native_host::testing
