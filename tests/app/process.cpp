/*
 * Runs a program as a child process in a throwaway folder under /tmp and watches it from outside,
 * through files, /proc and its exit status. A Home makes the folders, helper scripts and port and
 * turns them into an environment; a Child applies the launch's changes to that environment and
 * spawns the program with its output going to files in the same folder. Tests then poll, as the
 * readers start from the top of their file on each call. A Home has to outlive its Children,
 * because its destructor deletes the folder their files are in.
 */
#include "tests/app/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvia::app_test {

namespace {

// The stream is a temporary that closes at the end of its statement, so the script is complete,
// and no longer open for writing, before anything can run it. The mode becomes 0700, with the
// execute bit a PATH lookup needs.
void write_script(const std::filesystem::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

}  // namespace

std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // sin_port is still 0 here, which asks the kernel to pick an unused port; getsockname then
    // reads back which one it took.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ::close(fd);
    // Checked after the close, so that the descriptor is released on the failing path too.
    if (!bound) throw std::runtime_error("no free loopback port");
    // The port comes back in network byte order: 8080 is stored as the bytes 1F 90, which a
    // little-endian machine would read as 36895 without ntohs.
    return ntohs(address.sin_port);
}

// These are fragments for out_of_order, not whole lines: the ones ending in `tracked_pid=Some(` or
// `elapsed_ms=` stop just before a value that differs from run to run.
std::vector<std::string> orderly_exit_lines(std::uint16_t agent_port) {
    const std::string port = std::to_string(agent_port);
    return {"[Gateway] Starting agent shutdown before app exit: gateway_state_available=true",
            "[Gateway] Agent shutdown task started",
            "[Gateway] Gateway shutdown snapshot before stop: status=Running, port=Some(" + port + ")",
            "[Gateway] Stopping agent: port=" + port + ", tracked_pid=Some(",
            "[Gateway] Requesting agent HTTP exit: port=" + port,
            "[Gateway] Sending termination signal to tracked agent process: stage=stop",
            "[Gateway] Keeping tracked agent PID for final app-exit cleanup: port=" + port,
            "[Gateway] Agent stopped: port=" + port,
            "[Gateway] Agent stopped before app exit: elapsed_ms=",
            "[Gateway] Agent shutdown finished; exiting app",
            "Exit requested code=Some(0)",
            "Gateway async shutdown skipped because the exit request already carries an explicit exit code",
            "Application exiting; running final cleanup hooks",
            "[Gateway] Running final agent cleanup during app exit with synchronous best-effort HTTP exit",
            "[Gateway] Final cleanup resolved gateway port from state: port=" + port,
            "[Gateway] Sending synchronous HTTP exit request during final cleanup: port=" + port,
            "[Gateway] Final process cleanup target resolved: child_lock_acquired=true",
            "[Gateway] Sending final synchronous termination signal; no wait will be performed"};
}

// Each search starts where the previous match ended, so a part listed twice needs two occurrences.
// In "a b a" the parts a, b, a match at 0, 2 and 4; for b, a, b the last search starts at 5, finds
// nothing and returns "b". An empty list is in order.
std::optional<std::string> out_of_order(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t from = 0;
    for (const auto& part : parts) {
        const auto at = text.find(part, from);
        if (at == std::string::npos) return part;
        from = at + part.size();
    }
    return std::nullopt;
}

Home::Home(DesktopTools tools) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/orvia-process-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
    std::filesystem::create_directories(m_path / "run");
    // A runtime folder has to be the owner's alone; create_directories would leave its mode to the
    // umask.
    std::filesystem::permissions(m_path / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(m_path / "bin");
    // With the real tools only xdg-mime gets no script, so its lookup falls through to the rest of
    // PATH. The other helpers still succeed without doing anything.
    for (const char* helper : {"xdg-open", "xdg-mime", "update-desktop-database", "xdg-settings"})
        if (tools == DesktopTools::StandIns || std::string_view(helper) != "xdg-mime")
            write_script(m_path / "bin" / helper, "exit 0");
    std::filesystem::create_directories(resource_dir());
    m_agent_port = free_loopback_port();
}

Home::~Home() {
    // Agents are killed before the folder goes: once their program is deleted, the /proc link
    // reads differently and agent_processes would no longer match them.
    for (pid_t agent : agent_processes()) kill(agent, SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::string> Home::environment(const std::string& backend) const {
    const char* path = std::getenv("PATH");
    // The list is built from nothing, so a variable of the test's own environment reaches the
    // child only if it is named here. The home's bin comes first in PATH, so its scripts hide the
    // system's helpers.
    std::vector<std::string> env{
        "HOME=" + m_path.string(),
        "XDG_RUNTIME_DIR=" + (m_path / "run").string(),
        "PATH=" + (m_path / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
        "ORVIA_SHELL_BACKEND=" + backend,
        "LANG=C.UTF-8",
        "ORVIA_RESOURCE_DIR=" + resource_dir().string(),
        "ORVIA_AGENT_PORT=" + std::to_string(m_agent_port),
    };
    if (backend != "headless")
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    // A sanitizer build's children keep the suppressions the test was given, a GTK test's keep
    // its G_DEBUG (criticals made fatal).
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "G_DEBUG"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
}

// The name is worked out anew on each call, so from midnight UTC it means the next day's file and
// log_text no longer shows the earlier lines.
std::filesystem::path Home::log_file() const {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char name[64];
    std::strftime(name, sizeof name, "orvia.%Y-%m-%d.log", &utc);
    return m_path / ".local/share/app.orvia/logs" / name;
}

// A file that does not exist yet gives an empty text and no error, so tests can poll this from the
// moment the child starts.
std::string Home::log_text() const {
    std::ifstream file(log_file());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void Home::install_agent(const std::filesystem::path& stand_in, nlohmann::json control) {
    const auto folder = agent_program().parent_path();
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(stand_in, agent_program(), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(agent_program(), std::filesystem::perms(0755));
    // The journal path is set whatever the caller passed, because journal() reads that one file;
    // the two settings below are defaults that a caller's own values override.
    control["journal"] = journal_file().string();
    if (!control.contains("outlive_parent")) control["outlive_parent"] = true;
    if (!control.contains("max_lifetime_ms")) control["max_lifetime_ms"] = 120000;
    std::ofstream(folder / "stand-in.json") << control.dump();
}

std::vector<nlohmann::json> Home::journal(const std::string& event) const {
    std::vector<nlohmann::json> entries;
    std::ifstream file(journal_file());
    for (std::string line; std::getline(file, line);) {
        // With exceptions off, a line that is not complete JSON, such as one caught half written,
        // comes back as discarded and is skipped; a later call reads it again.
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_discarded() && (event.empty() || entry.value("event", "") == event)) entries.push_back(entry);
    }
    return entries;
}

std::vector<pid_t> Home::agent_processes() const {
    std::vector<pid_t> found;
    const std::string program = agent_program().string();
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
        // atoi gives 0 for names such as "self" or "meminfo", so only the numeric process folders
        // pass.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::error_code error;
        // A zombie has no executable any more; it is not running.
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && exe.string() == program) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

Child::Child(const Home& home, std::vector<std::string> args, const std::string& backend)
    : Child(home, Launch{std::move(args), backend, {}}) {}

Child::Child(const Home& home, Launch launch) {
    // Shared by all children of this test process, so that several in one home write to separate
    // files; the errors file takes the same number.
    static int counter = 0;
    m_output = home.path() / ("output-" + std::to_string(++counter) + ".txt");
    std::vector<std::string>& args = launch.args;
    std::vector<std::string> env = home.environment(launch.backend);
    // "DISPLAY" has no '=', so the whole string is the name and the entry is only removed;
    // "TMPDIR=/x" removes any old TMPDIR and is then added. Comparing with the '=' included keeps
    // a name from matching a longer one that starts with it.
    for (const std::string& change : launch.env) {
        const std::string name = change.substr(0, change.find('='));
        std::erase_if(env, [&](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    // Both arrays point into the strings of args and env, which must stay unchanged until
    // posix_spawn has returned.
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int terminal_side = -1;
    switch (launch.errors) {
        case Launch::Errors::WithOutput:
            // File actions run in the order they were added, so stdout is already the output file
            // when stderr is made a copy of it.
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
            break;
        case Launch::Errors::File:
            m_errors = home.path() / ("errors-" + std::to_string(counter) + ".txt");
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_errors.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0600);
            break;
        case Launch::Errors::Terminal:
            m_errors = home.path() / ("errors-" + std::to_string(counter) + ".txt");
            m_terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (m_terminal < 0 || ::grantpt(m_terminal) != 0 || ::unlockpt(m_terminal) != 0)
                throw std::runtime_error("no pseudo-terminal");
            // Held open until the child has its own, so that the terminal never hangs up before.
            terminal_side = ::open(::ptsname(m_terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (terminal_side < 0) throw std::runtime_error("cannot open the pseudo-terminal");
            posix_spawn_file_actions_adddup2(&actions, terminal_side, STDERR_FILENO);
            break;
    }
    posix_spawn_file_actions_addchdir_np(&actions, home.path().c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (launch.own_process_group) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    // posix_spawn returns an error number and may leave the pid undefined, so a failure is stored
    // as -1, which tests check through pid() and the destructor takes as nothing to kill. args[0]
    // is a path, not looked up in PATH.
    if (posix_spawn(&m_pid, args[0].c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the terminal side open it would count as a writer, and the copier
    // would never see the end.
    if (terminal_side >= 0) ::close(terminal_side);
    if (m_terminal >= 0) m_copier = std::thread([this] { copy_terminal(); });
}

// Copies what reaches the terminal into the errors file until every writer has closed it.
void Child::copy_terminal() {
    std::ofstream errors(m_errors, std::ios::binary);
    char buffer[4096];
    while (!m_stop.load()) {
        pollfd ready{m_terminal, POLLIN, 0};
        // The 50 ms limit lets the loop notice m_stop even when a descendant of the child keeps
        // the terminal open without writing.
        if (::poll(&ready, 1, 50) <= 0) continue;
        const ssize_t n = ::read(m_terminal, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO: no writer is left
        errors.write(buffer, n);
        errors.flush();
    }
}

Child::~Child() {
    // After wait() has reaped the child its pid may belong to another process, so it must not be
    // signalled again.
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    // The copier reads m_terminal until it ends, so it is stopped and joined before the descriptor
    // is closed.
    m_stop = true;
    if (m_copier.joinable()) m_copier.join();
    if (m_terminal >= 0) ::close(m_terminal);
}

// The status is looked at before the clock, so a timeout of 0 still makes one check. An exit with
// 2 gives 2, a death by SIGKILL gives -9. The kernel hands a status out once, so callers keep the
// result.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_reaped = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Child::output() const {
    std::ifstream file(m_output);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string Child::errors() const {
    std::ifstream file(m_errors);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

long Child::resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The condition is tried before the clock is read, so it runs at least once, and one that holds on
// a late try still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace orvia::app_test
