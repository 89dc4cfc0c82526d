#include "tests/app/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

void write_script(const std::filesystem::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

}  // namespace

Home::Home() {
    char pattern[] = "/tmp/orvia-process-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
    std::filesystem::create_directories(m_path / "run");
    std::filesystem::permissions(m_path / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(m_path / "bin");
    for (const char* helper : {"xdg-open", "xdg-mime", "update-desktop-database", "xdg-settings"})
        write_script(m_path / "bin" / helper, "exit 0");
}

Home::~Home() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::string> Home::environment(const std::string& backend) const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env{
        "HOME=" + m_path.string(),
        "XDG_RUNTIME_DIR=" + (m_path / "run").string(),
        "PATH=" + (m_path / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
        "ORVIA_SHELL_BACKEND=" + backend,
        "LANG=C.UTF-8",
    };
    if (backend != "headless")
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    // A sanitizer build's children keep the suppressions the test was given.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
}

std::filesystem::path Home::log_file() const {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char name[64];
    std::strftime(name, sizeof name, "orvia.%Y-%m-%d.log", &utc);
    return m_path / ".local/share/app.orvia/logs" / name;
}

std::string Home::log_text() const {
    std::ifstream file(log_file());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

Child::Child(const Home& home, std::vector<std::string> args, const std::string& backend,
             std::vector<std::string> extra_env) {
    std::vector<std::string> env = home.environment(backend);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, home.path().c_str());
    if (posix_spawn(&m_pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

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

long Child::resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace orvia::app_test
