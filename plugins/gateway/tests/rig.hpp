#pragma once
// The gateway's test rig: a private HOME and resource folder holding a copy of the stand-in
// agent (tests/peers/agent) as resources/agent/orvia-agent, a headless application whose
// status events are recorded, a log read back from its file, and the stand-in's journal.
// Every process the journal names is killed when the test ends.

#include "plugins/gateway/manager.hpp"

#include "platform/shell/app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvia::gateway::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The running test's log so far (one pipeline per test process, at debug level).
std::string log_text();
int count_of(const std::string& text, const std::string& part);
// A port nothing listens on right now, with the next 100 free as well (best effort).
std::uint16_t free_base_port();
// A base port with it and the next `count` ports bound (SO_REUSEADDR, never listening) for as long
// as the reservation lives: our own listeners can still take them, but no other socket can, the
// kernel's outgoing connections of tests running beside this one included.
class PortReservation {
public:
    explicit PortReservation(unsigned count = 101);
    PortReservation(const PortReservation&) = delete;
    PortReservation& operator=(const PortReservation&) = delete;
    ~PortReservation();
    std::uint16_t base() const noexcept { return m_base; }

private:
    std::uint16_t m_base = 0;
    std::vector<int> m_fds;
};

// Runs a task on the runtime and waits for its value (fails the test after `bound`).
template <class T>
T run(shell::asio::awaitable<T> task, std::chrono::milliseconds bound = 60s) {
    std::promise<T> done;
    auto future = done.get_future();
    shell::asio::co_spawn(shell::async_runtime().executor(), std::move(task),
                          [&done](std::exception_ptr error, T value) {
                              if (error) std::rethrow_exception(error);
                              done.set_value(std::move(value));
                          });
    if (future.wait_for(bound) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return future.get();
}
void run(shell::asio::awaitable<void> task, std::chrono::milliseconds bound = 60s);

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s);

class GatewayRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The stand-in's control file (resources/agent/stand-in.json); the journal is added.
    void control(nlohmann::json settings);
    // Builds the application (no plugins unless given) and a manager with `options`.
    void build(GatewayOptions options);
    GatewayOptions fast_options() const;

    std::vector<nlohmann::json> journal() const;
    std::vector<nlohmann::json> journal_events(const std::string& event) const;
    int requests(const std::string& path) const;
    // Starts the stand-in executable `program` directly (not through the gateway), in `cwd`, with
    // this process's environment plus `env` (ORVIA_HOME, say); `prefix` runs before it (setpriv).
    pid_t start_stand_in(const fs::path& program, const fs::path& cwd, std::uint16_t port, nlohmann::json settings,
                         std::vector<std::string> env = {}, std::vector<std::string> prefix = {});
    // Any program, the same way (an interpreted agent): argv, extra environment, working folder.
    pid_t start_program(std::vector<std::string> argv, const fs::path& cwd, std::vector<std::string> env);
    // "ORVIA_HOME=..." of this test's profile, as the gateway launches its agents with.
    std::string own_home_env() const { return "ORVIA_HOME=" + (home / ".orvia").string(); }
    std::vector<std::string> statuses() const;  // of the recorded status events, in order

    fs::path root, home, resources, agent_dir, journal_file;
    std::uint16_t base_port = 0;
    std::optional<shell::App> app;
    std::shared_ptr<GatewayManager> manager;
    mutable std::mutex events_mutex;
    std::vector<nlohmann::json> events;
    std::vector<pid_t> started;  // by start_program; killed at the end
};

}  // namespace orvia::gateway::testing
