#include "plugins/gateway/tests/rig.hpp"

#include "libs/log-setup/log.hpp"
#include "libs/log-setup/log_setup.hpp"
#include "platform/shell/headless/headless_backend.hpp"
#include "platform/shell/tests/runtime_owner.hpp"
#include "plugins/gateway/lib.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

extern char** environ;

namespace orvia::gateway::testing {

namespace {

// mkdtemp replaces the six X in place, so the pattern has to be a writable string, and afterwards
// it holds the real name.
fs::path make_temp_dir(const char* name) {
    std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The first call starts the runtime, installs the log and opens its file; later calls return the
// same descriptor. The environment therefore has to be set before the first call.
int log_fd() {
    static const int fd = [] {
        auto runtime = shell::testing::own_async_runtime(shell::RuntimeOptions{4, 64, std::chrono::milliseconds(50)});
        if (!runtime) throw std::runtime_error(runtime.error().message);
        const auto dir = make_temp_dir("orvia-gateway-logs");
        log::InstallOptions options;
        options.log_dir = dir;
        options.console_fd = -1;
        if (!log::install(options)) throw std::runtime_error("log install failed");
        // Written before the folder is searched, so there is a log file to find.
        ORVIA_INFO("gateway::tests", "log opened");
        // The folder is new and used for nothing else, so its first entry is the log.
        for (const auto& entry : fs::directory_iterator(dir)) return ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        throw std::runtime_error("no log file");
    }();
    return fd;
}

// Where the running test's part of the log begins: a test program run whole keeps one log for
// all its tests.
off_t log_start = 0;

}  // namespace

// Reads from log_start to the present end. pread takes its own offset and leaves the shared
// descriptor's position alone, so each call sees the test's whole part again.
std::string log_text() {
    std::string text;
    char buffer[8192];
    for (ssize_t n; (n = ::pread(log_fd(), buffer, sizeof buffer, log_start + static_cast<off_t>(text.size()))) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Binds to port 0, notes the kernel's choice and closes the socket. The port was free at that
// moment but nothing holds it afterwards; PortReservation is for tests that need it kept.
std::uint16_t free_base_port() {
    for (int tries = 0; tries < 50; ++tries) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        ::close(fd);
        const auto port = ntohs(address.sin_port);
        // Staying below 65000 leaves at least 536 higher ports for tests that count upwards from
        // the base.
        if (port > 1024 && port < 65000) return port;
    }
    throw std::runtime_error("no free port");
}

// Holds base to base + count inclusive, so a count of 2 takes three ports. The sockets are bound
// but never listen: on Linux another socket with SO_REUSEADDR can still bind such a port, while
// one without it is refused.
PortReservation::PortReservation(unsigned count) {
    const auto bind_reusable = [](std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
        return -1;
    };
    for (int tries = 0; tries < 50; ++tries) {
        const std::uint16_t base = free_base_port();
        // The last port has to exist: base 64999 with a count of 536 ends exactly at 65535, and
        // with 537 another base is tried.
        if (base + count > 65535u) continue;
        std::vector<int> fds;
        for (unsigned offset = 0; offset <= count; ++offset) {
            const int fd = bind_reusable(static_cast<std::uint16_t>(base + offset));
            if (fd < 0) break;
            fds.push_back(fd);
        }
        // Only a complete range is kept; from here on the destructor owns the descriptors.
        if (fds.size() == count + 1) {
            m_base = base;
            m_fds = std::move(fds);
            return;
        }
        // One port in the range was taken, so the part already bound is given back before the next
        // try.
        for (const int fd : fds) ::close(fd);
    }
    throw std::runtime_error("no free range of ports");
}

PortReservation::~PortReservation() {
    for (const int fd : m_fds) ::close(fd);
}

// The task runs on the shared runtime while the calling thread blocks until the completion handler
// sets the promise.
void run(shell::asio::awaitable<void> task, std::chrono::milliseconds bound) {
    std::promise<void> done;
    auto future = done.get_future();
    shell::asio::co_spawn(shell::async_runtime().executor(), std::move(task), [&done](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
        done.set_value();
    });
    if (future.wait_for(bound) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    future.get();
}

// Checks every 10 ms, and once more after the deadline, so a condition that came true during the
// last sleep still counts. A bound of zero gives exactly one check.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

void GatewayRig::SetUp() {
    // Before the runtime's threads exist: the folders follow the process environment.
    root = make_temp_dir("orvia-gateway");
    home = root / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("ORVIA_LOG", "debug", 1);
    ASSERT_GE(log_fd(), 0);
    struct stat log_file {};
    ASSERT_EQ(::fstat(log_fd(), &log_file), 0);
    // The log's present size becomes this test's start, which hides the lines of earlier tests
    // from log_text.
    log_start = log_file.st_size;
    // The flag belongs to the whole process, so one left set by an earlier test would carry over
    // into this one.
    EXIT_IN_PROGRESS.store(false);
    resources = root / "res" / "resources";
    agent_dir = resources / "agent";
    fs::create_directories(agent_dir);
    // The copy takes the agent's name in the bundled layout; build passes root/res as the resource
    // folder above it.
    fs::copy_file(STAND_IN_AGENT, agent_dir / "orvia-agent");
    fs::permissions(agent_dir / "orvia-agent", fs::perms(0755));
    for (const char* tool : {"node", "uv", "python"}) {
        fs::create_directories(resources / tool);
        std::ofstream(resources / tool / tool) << "#!/bin/sh\n";
    }
    journal_file = root / "journal.jsonl";
    control(nlohmann::json::object());
    base_port = free_base_port();
}

// Ends in two rounds: first the children recorded in `started`, which can be waited for, then
// processes known only from the journal.
void GatewayRig::TearDown() {
    // Our own children first, each only while it is still ours to kill (not reaped yet).
    for (const pid_t pid : started)
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    std::set<int> pids;
    for (const auto& event : journal()) pids.insert(event.value("pid", 0));
    for (const auto& event : journal_events("grandchild")) pids.insert(event.value("child", 0));
    // The children were reaped above, so the system may already have given their numbers to other
    // processes.
    for (const pid_t pid : started) pids.erase(pid);
    // An entry without a pid reads as 0, and kill with 0 would signal the test's own process
    // group; negative numbers address groups too, and 1 is init.
    for (int pid : pids)
        if (pid > 1) ::kill(pid, SIGKILL);
    EXIT_IN_PROGRESS.store(false);
    std::error_code ignored;
    // With an error code given, a folder that cannot be removed does not throw out of the
    // clean-up.
    fs::remove_all(root, ignored);
}

// Replaces the whole control file: settings from an earlier call are not merged. The journal path
// is always set here, while a lifetime given by the caller is kept.
void GatewayRig::control(nlohmann::json settings) {
    settings["journal"] = journal_file.string();
    // A stand-in a failed test leaves behind still ends by itself.
    if (!settings.contains("max_lifetime_ms")) settings["max_lifetime_ms"] = 120000;
    std::ofstream(agent_dir / "stand-in.json") << settings.dump();
}

GatewayOptions GatewayRig::fast_options() const {
    GatewayOptions options;
    options.initial_port = base_port;
    return options;
}

void GatewayRig::build(GatewayOptions options) {
    shell::ShellContext context;
    context.identifier = "app.orvia";
    context.product_name = "Talvoro";
    context.package.version = "1.2.3";
    shell::Builder builder;
    builder.resource_dir(root / "res");
    auto built = builder.build(std::move(context), std::make_unique<shell::HeadlessBackend>());
    ASSERT_TRUE(built) << built.error().message;
    app.emplace(std::move(built).value());
    // Registered before the manager exists, so its first status change is not missed.
    auto listening = app->handle().listen(STATUS_CHANGED_EVENT, [this](const shell::Event& event) {
        // The event may arrive on another thread than the one that calls statuses.
        std::lock_guard lock(events_mutex);
        events.push_back(nlohmann::json::parse(event.payload.dump()));
    });
    ASSERT_TRUE(listening);
    manager = std::make_shared<GatewayManager>(app->handle(), options);
}

// Reads the file afresh on each call. Before anything has been written there is no file, and the
// result is an empty list.
std::vector<nlohmann::json> GatewayRig::journal() const {
    std::vector<nlohmann::json> out;
    std::ifstream file(journal_file);
    for (std::string line; std::getline(file, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

std::vector<nlohmann::json> GatewayRig::journal_events(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (auto& entry : journal())
        if (entry.value("event", "") == event) out.push_back(entry);
    return out;
}

int GatewayRig::requests(const std::string& path) const {
    int count = 0;
    for (const auto& entry : journal_events("request"))
        if (entry.value("path", "") == path) ++count;
    return count;
}

pid_t GatewayRig::start_stand_in(const fs::path& program, const fs::path& cwd, std::uint16_t port,
                                 nlohmann::json settings, std::vector<std::string> env, std::vector<std::string> prefix) {
    settings["journal"] = journal_file.string();
    if (!settings.contains("max_lifetime_ms")) settings["max_lifetime_ms"] = 120000;
    const fs::path control_file = root / ("control-" + std::to_string(port) + ".json");
    std::ofstream(control_file) << settings.dump();
    fs::permissions(control_file, fs::perms(0644));
    env.push_back("ORVIA_WS_PORT=" + std::to_string(port));
    env.push_back("ORVIA_STAND_IN_CONTROL=" + control_file.string());
    prefix.push_back(program.string());
    return start_program(std::move(prefix), cwd, std::move(env));
}

// The child gets this process's environment with the entries of `env` in place of those with the
// same name.
pid_t GatewayRig::start_program(std::vector<std::string> argv, const fs::path& cwd, std::vector<std::string> env) {
    std::vector<std::string> all;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        // The "=" belongs to the comparison: without it an entry HOME_X=1 would also displace
        // HOME.
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        if (!replaced) all.push_back(text);
    }
    for (auto& entry : env) all.push_back(entry);
    // These pointers lead into the strings of `all` and `argv`, so neither may change between here
    // and the spawn. Both arrays have to end with a null pointer.
    std::vector<char*> envp;
    for (auto& entry : all) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder changes in the child only; the test program's own working folder stays as it is.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself and does not report through errno.
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
    // Recorded at once, so TearDown ends and reaps the child even if the test stops early.
    started.push_back(pid);
    return pid;
}

// One entry per event in the order of arrival; an event without a status gives an empty string, so
// positions still match.
std::vector<std::string> GatewayRig::statuses() const {
    std::lock_guard lock(events_mutex);
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event.value("status", ""));
    return out;
}

}  // namespace orvia::gateway::testing
