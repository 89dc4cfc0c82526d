#pragma once
// Starting the application as a child process in a home of its own, and waiting for it.

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvia::app_test {

// A temporary home with XDG folders, a runtime folder and stand-ins for the desktop's helper
// programs (so that no real desktop registration is changed). The application started in it gets
// a resource folder of its own (empty: no agent is started until install_agent) and a first
// agent port that was free when the home was made, never the product's 51834.
class Home {
public:
    enum class DesktopTools { StandIns, Real };
    // With DesktopTools::Real, xdg-mime is the real one, working on this home's files only.
    explicit Home(DesktopTools tools = DesktopTools::StandIns);
    ~Home();
    const std::filesystem::path& path() const { return m_path; }
    // The shell backend the child uses ("headless", or "gtk" with this process's display).
    std::vector<std::string> environment(const std::string& backend = "headless") const;
    std::filesystem::path log_file() const;  // today's (UTC) log file
    std::string log_text() const;

    std::uint16_t agent_port() const { return m_agent_port; }
    std::filesystem::path resource_dir() const { return m_path / "app-resources"; }
    // A copy of the stand-in agent (tests/peers/agent) as the resource folder's orvia-agent, with
    // its control file; its journal goes to journal_file(). It does not end with its parent, so
    // that only what the application does to it ends it; the home's end kills what is left.
    void install_agent(const std::filesystem::path& stand_in, nlohmann::json control = nlohmann::json::object());
    std::filesystem::path agent_program() const { return resource_dir() / "resources/agent/orvia-agent"; }
    std::filesystem::path journal_file() const { return m_path / "agent-journal.jsonl"; }
    std::vector<nlohmann::json> journal(const std::string& event = "") const;  // all, or one kind
    // The live processes running the installed agent, forks of it included, read from /proc.
    std::vector<pid_t> agent_processes() const;

private:
    std::filesystem::path m_path;
    std::uint16_t m_agent_port = 0;
};

// A loopback port nothing was bound to at the time of the call.
std::uint16_t free_loopback_port();

// The log lines of an orderly exit with a running agent on `port`, in their order: the shutdown the
// gateway starts, the agent's stop, the exit with 0 the gateway then asks for, the final clean-up.
std::vector<std::string> orderly_exit_lines(std::uint16_t port);

// The first of `parts` that `text` lacks, or holds only before the part listed ahead of it;
// none when all appear in this order.
std::optional<std::string> out_of_order(const std::string& text, const std::vector<std::string>& parts);

struct Launch {
    std::vector<std::string> args;  // the program first
    std::string backend = "headless";
    // "NAME=value" sets or replaces a variable of the home's environment; "NAME" alone removes it.
    std::vector<std::string> env;
    // Standard error: into output() with standard output, or apart (errors()) into a file or a
    // terminal (a pseudo-terminal that this process reads).
    enum class Errors { WithOutput, File, Terminal };
    Errors errors = Errors::WithOutput;
    // A process group of its own (its id the child's), as a shell gives a job: what is sent to
    // the group (a terminal's Ctrl+C) reaches the child and its children, not the test.
    bool own_process_group = false;
};

class Child {
public:
    Child(const Home& home, std::vector<std::string> args, const std::string& backend = "headless");
    Child(const Home& home, Launch launch);
    ~Child();
    pid_t pid() const { return m_pid; }
    // The exit status; none when it has not ended in time. -signal when killed by one.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    long resident_kib() const;
    // What the child wrote to stdout (and stderr, unless it went apart) so far.
    std::string output() const;
    // What it wrote to stderr when that went apart.
    std::string errors() const;

private:
    void copy_terminal();

    pid_t m_pid = -1;
    std::filesystem::path m_output;
    std::filesystem::path m_errors;
    bool m_reaped = false;
    int m_terminal = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_copier;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace orvia::app_test
