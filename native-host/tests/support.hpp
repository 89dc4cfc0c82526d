#pragma once
// Test support: real child processes with pipes, the Node stand-in runtime, temporary folders
// and native-messaging frames.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvia::native_host::testing {

using namespace std::chrono_literals;

class ChildProcess {
public:
    // Starts `argv` with exactly `environment`; standard input, output and error are pipes.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool write(std::string_view bytes);
    void close_stdin();
    void close_stdout();
    // Exactly `size` bytes of standard output, or none when it ends or the time runs out.
    std::optional<std::string> read_stdout(std::size_t size, std::chrono::milliseconds timeout = 10s);
    std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout = 10s);
    // Waits for the exit and returns the exit status (-1 for a signal), reading standard error.
    int wait(std::chrono::milliseconds timeout = 20s);
    const std::string& stderr_text() const { return m_stderr; }
    // The CPU time the running child has used so far (user and system), from /proc.
    std::chrono::milliseconds cpu_time() const;
    void kill_now();

private:
    void drain_stderr(int timeout_ms);

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr_fd = -1;
    std::string m_stdout_pending;
    std::string m_stderr;
    bool m_reaped = false;
    int m_status = -1;
};

// The stand-in agent runtime (runtime_peer.js under Node with Debian's node-ws).
class RuntimePeer {
public:
    explicit RuntimePeer(const std::string& mode = "runtime", const std::string& version = "1.2.3");
    std::uint16_t port() const { return m_port; }
    std::string url(const std::string& target = "/") const;
    void kill() { m_process.kill_now(); }
    // In "slow" mode the peer prints a line for each request it holds.
    bool wait_for_request(std::chrono::milliseconds timeout = 10s) {
        return m_process.read_stdout_line(timeout) == std::optional<std::string>("RECEIVED");
    }

private:
    ChildProcess m_process;
    std::uint16_t m_port = 0;
};

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

void write_file(const std::filesystem::path& path, std::string_view text);
std::string read_file(const std::filesystem::path& path);

// Writes <home>/data/runtime/chrome/connection.json for a runtime at `ws_url`.
void write_descriptor(const std::filesystem::path& home, const std::string& ws_url,
                      const std::string& version = "0.9.0", std::uint32_t pid = 4242,
                      std::uint64_t updated_at = 1700000000000);

std::string frame_bytes(std::string_view body);
std::string frame(const nlohmann::json& value);
std::string length_prefix(std::uint32_t length);

// A running orvia-host child with its own environment, speaking frames.
class HostProcess {
public:
    explicit HostProcess(const std::vector<std::string>& environment, bool short_timeouts = false);
    ChildProcess& child() { return m_child; }
    bool send(const nlohmann::json& request) { return m_child.write(frame(request)); }
    // The next reply frame, parsed; none when the output ends.
    std::optional<nlohmann::json> receive(std::chrono::milliseconds timeout = 10s);
    std::optional<std::string> receive_raw(std::chrono::milliseconds timeout = 10s);
    nlohmann::json request(const nlohmann::json& request);

private:
    ChildProcess m_child;
};

}  // namespace orvia::native_host::testing
