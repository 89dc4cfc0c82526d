#pragma once
// Starting the application as a child process in a home of its own, and waiting for it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvia::app_test {

// A temporary home with XDG folders, a runtime folder and stand-ins for the desktop's helper
// programs (so that no real desktop registration is changed).
class Home {
public:
    Home();
    ~Home();
    const std::filesystem::path& path() const { return m_path; }
    // The shell backend the child uses ("headless", or "gtk" with this process's display).
    std::vector<std::string> environment(const std::string& backend = "headless") const;
    std::filesystem::path log_file() const;  // today's (UTC) log file
    std::string log_text() const;

private:
    std::filesystem::path m_path;
};

class Child {
public:
    // `extra_env`: "NAME=value" entries added to the home's environment.
    Child(const Home& home, std::vector<std::string> args, const std::string& backend = "headless",
          std::vector<std::string> extra_env = {});
    ~Child();
    pid_t pid() const { return m_pid; }
    // The exit status; none when it has not ended in time. -signal when killed by one.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    long resident_kib() const;

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace orvia::app_test
