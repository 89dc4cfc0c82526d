#pragma once
// A child process whose standard output is read line by line on a thread of its own, so a test
// can wait for a given line with a bound. Killed and reaped when dropped.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvia::misc::testing {

class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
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
        m_reader = std::thread([this] { read_lines(); });
    }
    ~ChildProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_reader.joinable()) m_reader.join();  // EOF once the child is gone
        if (m_out >= 0) ::close(m_out);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }

    // The next line not yet taken, waiting at most `timeout`.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, timeout, [&] { return m_taken < m_lines.size() || m_ended; })) return std::nullopt;
        if (m_taken == m_lines.size()) return std::nullopt;
        return m_lines[m_taken++];
    }
    // Whether a further line arrives within `quiet`.
    bool stays_quiet(std::chrono::milliseconds quiet) {
        std::unique_lock lock(m_mutex);
        return !m_changed.wait_for(lock, quiet, [&] { return m_taken < m_lines.size(); });
    }

private:
    void read_lines() {
        std::string line;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(m_out, buffer, sizeof buffer);
            if (got <= 0) break;
            std::lock_guard lock(m_mutex);
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] != '\n') {
                    line += buffer[i];
                    continue;
                }
                m_lines.push_back(std::move(line));
                line.clear();
            }
            m_changed.notify_all();
        }
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::size_t m_taken = 0;
    bool m_ended = false;
};

}  // namespace orvia::misc::testing
