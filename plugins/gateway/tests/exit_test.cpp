// The gateway's exit sequence on a headless application with real agent processes and real
// loopback peers: one shutdown per process, the watchdog that ends an exit a stuck stop would
// hold, and the final clean-up's raw exit request with its outcomes and time-outs.

#include "plugins/gateway/tests/gateway_app.hpp"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <fstream>

namespace orvia::gateway::testing {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class Exit : public GatewayApp {};

TEST_F(Exit, OnlyTheFirstRequestStartsTheShutdownAndTheTrayQuitReachesIt) {
    supervisor.period = std::chrono::hours(1);
    start_app();  // no agent in the resources: the early start fails at once
    ASSERT_TRUE(wait_for([&] { return !lines_with("Early agent startup failed").empty(); }));

    ASSERT_TRUE(handle().emit_untyped(shell::APP_REQUEST_EXIT_EVENT, nullptr));
    ASSERT_TRUE(wait_for([&] { return driver->exit_code().has_value(); }));
    EXPECT_EQ(*driver->exit_code(), 0);
    EXPECT_EQ(lines_with("[Gateway] Received the app-request-exit event from the tray").size(), 1u);
    EXPECT_EQ(lines_with("[Gateway] Starting agent shutdown before app exit: gateway_state_available=true").size(), 1u);
    EXPECT_EQ(driver->emitted(EXIT_STARTED_EVENT).size(), 1u);
    EXPECT_FALSE(shutdown_gateway(handle()));
    EXPECT_EQ(lines_with("[Gateway] Shutdown is already in progress; current exit request will continue").size(), 1u);
    EXPECT_EQ(driver->emitted(EXIT_STARTED_EVENT).size(), 1u);

    // In this order, the final clean-up twice: the exit event, then the plugin's drop.
    const auto lines = log_lines();
    std::vector<std::string> order;
    for (const char* text : {"Gateway shutdown snapshot before stop: status=Error", "Agent stopped before app exit",
                             "Agent shutdown finished; exiting app", "Gateway plugin dropped",
                             "Running final agent cleanup during gateway plugin drop: exit_in_progress=true"})
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) order.push_back(text);
    EXPECT_EQ(order.size(), 5u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
        auto at = [&](const std::string& t) {
            return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(t) != std::string::npos; });
        };
        return at(a) < at(b);
    }));
}

// A stop that cannot finish (a restart holds the lifecycle lock, waiting for a stuck agent to
// free its port) does not hold the exit beyond the watchdog.
TEST_F(Exit, AgentIgnoringSigtermDoesNotHoldTheExitPastTheWatchdog) {
    options.health_attempts = 2;
    options.port_release_limit = std::chrono::seconds(30);
    supervisor.period = std::chrono::hours(1);
    shutdown_watchdog_delay = std::chrono::milliseconds(800);
    agent_script("exec node " + (fs::path(ORVIA_GATEWAY_TEST_DIR) / "silent_agent.js").string());
    start_app();
    ASSERT_TRUE(wait_for([&] { return manager().snapshot().status == GatewayStatus::Error; }));
    const auto agent = manager().snapshot().pid;
    ASSERT_TRUE(agent);
    // Listening means its SIGTERM handler is in place too.
    ASSERT_TRUE(wait_for([&] { return !GatewayManager::is_port_available(options.initial_port); }));

    shell::Caller caller{"main", "main", "orvia-ui://localhost/main", true};
    auto restart = driver->start_invoke(caller, shell::command_key("gateway", "gateway_restart"));
    ASSERT_TRUE(wait_for([&] { return !lines_with("Sending termination signal to tracked agent process").empty(); }));
    ASSERT_FALSE(manager().lifecycle_lock().try_lock().has_value()) << "the restart holds the lock";

    const auto asked = Clock::now();
    ASSERT_TRUE(shutdown_gateway(handle()));
    ASSERT_TRUE(wait_for([&] { return driver->exit_code().has_value(); }, std::chrono::seconds(20)));
    const auto took = Clock::now() - asked;
    EXPECT_EQ(*driver->exit_code(), 0);
    EXPECT_GE(took, std::chrono::milliseconds(800));
    EXPECT_LT(took, std::chrono::seconds(5)) << "held until the restart's port wait, not the watchdog";
    EXPECT_EQ(lines_with("WARN gateway: [Gateway] App shutdown is still blocked after timeout; forcing exit: "
                         "timeout_ms=800").size(), 1u);
    EXPECT_EQ(lines_with("Agent shutdown finished; exiting app").size(), 0u);
    EXPECT_EQ(::kill(static_cast<pid_t>(*agent), 0), 0) << "it ignores SIGTERM; nothing stronger was sent";
}

// The loop itself stuck (here the main thread waits 30 s for nothing, as a loop stuck on a lock
// would): the watchdog's forced request is never taken up, so after the grace the process
// logs why, gives the agent its final clean-up and ends itself with the code it was asked for.
TEST_F(Exit, ForcedExitEndsTheProcessWhenTheLoopItselfIsStuck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the runtime's threads must live in the child
    // The child runs this test afresh but never tears down: it works in this run's folder.
    constexpr const char* PARENT_ROOT = "ORVIA_TEST_PARENT_ROOT";
    ::setenv(PARENT_ROOT, root.c_str(), 0);  // kept as it is in the child, which runs this line too
    EXPECT_EXIT(
        {
            if (const char* parent = std::getenv(PARENT_ROOT)) {
                fs::remove_all(root);
                lay_out(fs::path(parent) / "child");
            }
            orvia::log::testing::reset();
            if (!orvia::log::install(orvia::log::InstallOptions{logs, STDERR_FILENO, {}})) std::_Exit(3);
            supervisor.period = std::chrono::hours(1);
            shutdown_watchdog_delay = std::chrono::milliseconds(200);
            forced_exit_grace = std::chrono::milliseconds(300);
            start_app();
            if (!shutdown_gateway(handle())) std::_Exit(4);
            // This thread is the main thread: while it waits, the loop answers nothing.
            std::promise<void> never;
            never.get_future().wait_for(std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(0),
        "App shutdown is still blocked after timeout; forcing exit: timeout_ms=200.*"
        "App exit did not finish after the forced request; ending the process: code=0, grace_ms=300.*"
        "Running final agent cleanup during app exit");
    ::unsetenv(PARENT_ROOT);
}

// The final exit's hooks take longer than the grace the forced exit gives the loop (their own
// bounds add up past it: a recording's finish, the gateway's clean-up twice): the last resort
// lets them finish instead of ending the process in the middle of one.
TEST_F(Exit, ForcedExitLetsTheFinalExitHooksFinish) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* PARENT_ROOT = "ORVIA_TEST_PARENT_ROOT";
    ::setenv(PARENT_ROOT, root.c_str(), 0);
    EXPECT_EXIT(
        {
            if (const char* parent = std::getenv(PARENT_ROOT)) {
                fs::remove_all(root);
                lay_out(fs::path(parent) / "child");
            }
            orvia::log::testing::reset();
            if (!orvia::log::install(orvia::log::InstallOptions{logs, STDERR_FILENO, {}})) std::_Exit(3);
            supervisor.period = std::chrono::hours(1);
            shutdown_watchdog_delay = std::chrono::milliseconds(200);
            forced_exit_grace = FORCED_EXIT_GRACE;
            for (int hook = 1; hook <= 2; ++hook)
                extra_plugins.push_back(shell::PluginBuilder("slow-exit-hook-" + std::to_string(hook))
                                            .on_drop([hook](shell::AppHandle&) {
                                                std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                                                std::fprintf(stderr, "exit hook %d finished\n", hook);
                                            })
                                            .build());
            start_app();
            if (!shutdown_gateway(handle())) std::_Exit(4);
            // This thread is the main thread: the loop runs the exit and its hooks in the pumps.
            if (!wait_for([&] { return driver->exit_code().has_value(); }, std::chrono::seconds(20))) std::_Exit(5);
            std::fprintf(stderr, "the loop ended the application\n");
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "exit hook 1 finished.*exit hook 2 finished.*the loop ended the application");
    ::unsetenv(PARENT_ROOT);
}

// One loopback peer per outcome of the final exit request: a node process started with a given
// ORVIA_HOME, so that it counts as this profile's agent or as another's.
class Peer {
public:
    enum class Kind { CloseWithoutAnswer, AnswerAfterRequest, Silent };
    Peer(std::uint16_t port, Kind kind, const fs::path& record, const std::string& home) : m_record(record) {
        const char* mode = kind == Kind::CloseWithoutAnswer ? "close" : kind == Kind::AnswerAfterRequest ? "answer" : "silent";
        process::Launch launch;
        launch.program = "node";
        launch.search_path = true;
        launch.args = {(fs::path(ORVIA_GATEWAY_TEST_DIR) / "exit_peer.js").string(), std::to_string(port), mode,
                       record.string()};
        launch.env = {{"ORVIA_HOME", home}};
        auto started = process::Child::spawn(launch);
        EXPECT_TRUE(started);
        if (started) m_child.emplace(std::move(started).value());
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < until && text().find("listening\n") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(text().find("listening\n"), std::string::npos);
    }
    ~Peer() {
        if (!m_child) return;
        m_child->signal(SIGKILL);
        static_cast<void>(m_child->wait());
    }
    // What it received besides its own note.
    std::string received() const {
        std::string all = text();
        const auto note = all.find("listening\n");
        if (note != std::string::npos) all.erase(note, 10);
        return all;
    }

private:
    std::string text() const {
        std::ifstream in(m_record, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path m_record;
    std::optional<process::Child> m_child;
};

TEST_F(Exit, FinalCleanupClassifiesTheAgentsAnswerWithinItsTimeOuts) {
    supervisor.period = std::chrono::hours(1);
    start_app();
    ASSERT_TRUE(wait_for([&] { return !lines_with("Early agent startup failed").empty(); }));
    const std::uint16_t port = manager().port();
    const std::string own = agent_home().string();
    const std::string other = (root / "other-home/.orvia").string();
    const std::string skipped = "Skipped the synchronous HTTP exit request during final cleanup: the port is held by a "
                                "process that is not this profile's agent: port=" + std::to_string(port);
    struct Case {
        const char* name;
        std::optional<Peer::Kind> peer;
        std::string home;
        std::string result;
    };
    const Case cases[] = {
        {"nothing listens", std::nullopt, own, "Synchronous HTTP exit connection failed during final cleanup: port="},
        {"closes without answering", Peer::Kind::CloseWithoutAnswer, own, "wait_ms=100, result=connection-closed"},
        {"answers", Peer::Kind::AnswerAfterRequest, own, "wait_ms=100, result=response-bytes=1"},
        {"stays silent", Peer::Kind::Silent, own, "wait_ms=100, result=response-wait-timeout"},
        {"another profile's agent", Peer::Kind::AnswerAfterRequest, other, skipped},
        {"a program whose ORVIA_HOME is empty", Peer::Kind::AnswerAfterRequest, "", skipped},
    };
    int run_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Peer> peer;
        if (c.peer) peer.emplace(port, *c.peer, root / ("peer-" + std::to_string(++run_number)), c.home);
        const std::size_t before = lines_with(c.result).size();
        const auto started = Clock::now();
        cleanup_gateway_on_exit(handle());
        // Bounded by its own time-outs (half a second in all), never by the peer: well inside the
        // 5 s forced exit even on a loaded machine.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(lines_with(c.result).size(), before + 1);
        if (peer) {
            const std::string expected = c.result == skipped ? "" : final_exit_request(port);
            if (!expected.empty()) {
                EXPECT_TRUE(wait_for([&] { return !peer->received().empty(); }, std::chrono::seconds(10)));
            }
            EXPECT_EQ(peer->received(), expected);
        }
    }
    EXPECT_EQ(final_exit_request(51834),
              "GET /orvia-agent/exit HTTP/1.1\r\nHost: 127.0.0.1:51834\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(lines_with("[Gateway] Final cleanup resolved gateway port from state: port=" + std::to_string(port)).size(),
              std::size(cases));
    EXPECT_EQ(lines_with("[Gateway] No tracked agent process needs final synchronous cleanup").size(), std::size(cases));
    EXPECT_EQ(lines_with("child_lock_acquired=true, child_pid=None, tracked_pid=0, selected_pid=0").size(),
              std::size(cases));
}

}  // namespace
}  // namespace orvia::gateway::testing
