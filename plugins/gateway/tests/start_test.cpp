// The start sequence against real stand-in agents on real loopback ports.

#include "plugins/gateway/tests/rig.hpp"

#include "plugins/gateway/lib.hpp"

#include "libs/crypto/crypto.hpp"
#include "platform/process/env_lock.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <fstream>

namespace orvia::gateway::testing {
namespace {

class StartSequence : public GatewayRig {};

nlohmann::json launched_env(const std::vector<nlohmann::json>& starts) {
    return starts.empty() ? nlohmann::json::object() : starts.back()["env"];
}

TEST_F(StartSequence, FreshStartReachesRunningWithOneEvent) {
    build(fast_options());
    const auto started = run(manager->start());
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(statuses(), std::vector<std::string>{"running"});  // no event for the initial "starting"
    const GatewayInfo info = manager->snapshot();
    EXPECT_EQ(info.status, GatewayStatus::Running);
    EXPECT_EQ(info.port, base_port);
    ASSERT_TRUE(info.pid);
    const auto starts = journal_events("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["pid"], *info.pid);
    EXPECT_EQ(starts[0]["pgid"], *info.pid) << "the agent leads a process group of its own";
    EXPECT_EQ(fs::path(starts[0]["cwd"].get<std::string>()), agent_dir) << "started in its own folder";
    const std::string log = log_text();
    const std::string failed = "Agent health request failed: port=" + std::to_string(base_port);
    const auto judged = log.find("Starting agent: port=" + std::to_string(base_port) + ", current_status=Starting");
    const auto launched = log.find("Launching agent process: port=" + std::to_string(base_port));
    ASSERT_NE(judged, std::string::npos);
    ASSERT_NE(launched, std::string::npos);
    EXPECT_EQ(count_of(log.substr(0, judged), failed), 3) << "three probes of the port before it is judged";
    EXPECT_EQ(count_of(log.substr(judged, launched - judged), failed), 1) << "one probe before the launch";
    EXPECT_NE(log.find("INFO gateway::stdout: stand-in agent starting"), std::string::npos);
    EXPECT_NE(log.find("WARN gateway::stderr: stand-in agent diagnostics on stderr"), std::string::npos);
    EXPECT_TRUE(info.uptime_secs.has_value());
}

TEST_F(StartSequence, AgentDyingAtStartFailsWithItsExitStatus) {
    control({{"exit_at_start", {{"code", 1}, {"after_ms", 200}}}});
    build(fast_options());
    const auto t0 = std::chrono::steady_clock::now();
    const auto started = run(manager->start());
    ASSERT_FALSE(started);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "it must not wait for all 80 attempts";
    const auto pid = journal_events("start").at(0)["pid"].get<int>();
    const std::string text = "Agent stopped unexpectedly while waiting for the health endpoint (pid=Some(" +
                             std::to_string(pid) + "), exit_status=exit status: 1)";
    EXPECT_EQ(started.error().display(), text);
    const GatewayInfo info = manager->snapshot();
    EXPECT_EQ(info.status, GatewayStatus::Error);
    EXPECT_EQ(info.error, text);
    EXPECT_FALSE(info.pid) << "the record is empty";
    EXPECT_EQ(statuses(), std::vector<std::string>{"error"});
}

TEST_F(StartSequence, PortHeldBySilentSocketSwitchesPort) {
    // A listener that never accepts: health probes time out or are refused, binding fails.
    const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(base_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(squatter, 1), 0);
    auto options = fast_options();
    options.http_timeout = 100ms;
    build(options);
    const auto started = run(manager->start());
    ASSERT_TRUE(started) << started.error().display();
    const std::uint16_t chosen = manager->port();
    EXPECT_GT(chosen, base_port);
    EXPECT_LE(chosen, base_port + 100);
    EXPECT_EQ(launched_env(journal_events("start"))["ORVIA_WS_PORT"], std::to_string(chosen));
    EXPECT_NE(log_text().find("switching startup port: previous_port=" + std::to_string(base_port) +
                              ", next_port=" + std::to_string(chosen)),
              std::string::npos);
    ::close(squatter);
}

TEST_F(StartSequence, PortHeldAtTheTopOfTheRangeIsAnError) {
    // Hold 65535 if it is free; the scan then has no candidate.
    const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(65535);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(squatter, 1), 0);
    auto options = fast_options();
    options.initial_port = 65535;
    options.http_timeout = 100ms;
    build(options);
    const auto started = run(manager->start());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "No available loopback port found near 65535");
    EXPECT_EQ(manager->snapshot().status, GatewayStatus::Error);
    EXPECT_TRUE(journal_events("start").empty());
    ::close(squatter);
}

TEST_F(StartSequence, ForeignAgentOnThePortIsNeitherAdoptedNorSignalled) {
    // The same program, but not the bundled executable: someone else's process.
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::copy_file(STAND_IN_AGENT, elsewhere / "orvia-agent");
    fs::permissions(elsewhere / "orvia-agent", fs::perms(0755));
    const pid_t foreign = start_stand_in(elsewhere / "orvia-agent", elsewhere, base_port, {});
    ASSERT_TRUE(wait_until([&] { return !GatewayManager::is_port_available(base_port); }));
    build(fast_options());
    const auto started = run(manager->start());
    ASSERT_TRUE(started) << started.error().display();
    const GatewayInfo info = manager->snapshot();
    EXPECT_NE(info.port, base_port);
    ASSERT_TRUE(info.pid);
    EXPECT_NE(static_cast<pid_t>(*info.pid), foreign);
    EXPECT_EQ(requests("/orvia-agent/exit"), 0) << "the foreign agent was asked to exit";
    for (const auto& signal : journal_events("signal")) EXPECT_NE(signal["pid"], foreign) << "it was signalled";
    EXPECT_EQ(::kill(foreign, 0), 0) << "it still runs";
    EXPECT_NE(log_text().find("reason=not the bundled agent executable"), std::string::npos);
    run(manager->stop());
    EXPECT_EQ(::kill(foreign, 0), 0) << "a stop must not touch it either";
    for (const auto& signal : journal_events("signal")) EXPECT_NE(signal["pid"], foreign);
}

TEST_F(StartSequence, OwnHealthyAgentIsReusedWithoutALaunch) {
    // Our child, from the bundled executable: what a previous start of this process left.
    const pid_t own = start_stand_in(agent_dir / "orvia-agent", agent_dir, base_port, {});
    ASSERT_TRUE(wait_until([&] { return !GatewayManager::is_port_available(base_port); }));
    build(fast_options());
    const auto started = run(manager->start());
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(journal_events("start").size(), 1u) << "no second agent";
    EXPECT_EQ(manager->snapshot().pid, static_cast<std::uint32_t>(own));
    EXPECT_NE(log_text().find("reason=startup-health, previous_pid=0, pid=" + std::to_string(own)), std::string::npos);
    EXPECT_EQ(statuses(), std::vector<std::string>{"running"});
}

TEST_F(StartSequence, StaleAgentOfAnotherRunIsReplaced) {
    const fs::path stale_folder = root / "stale";
    fs::create_directories(stale_folder);
    start_stand_in(agent_dir / "orvia-agent", stale_folder, base_port, {{"daemonize", true}});
    ASSERT_TRUE(wait_until([&] { return !journal_events("listening").empty(); }));
    const int stale = journal_events("listening").at(0)["pid"];
    build(fast_options());
    const auto started = run(manager->start());
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"stopped", "starting", "running"}));
    const GatewayInfo info = manager->snapshot();
    ASSERT_TRUE(info.pid);
    EXPECT_NE(static_cast<int>(*info.pid), stale);
    EXPECT_EQ(info.port, base_port) << "the same port once it is free";
    EXPECT_EQ(requests("/orvia-agent/exit"), 1);
    EXPECT_NE(log_text().find("Replacing inherited agent runtime before startup: port=" + std::to_string(base_port) +
                              ", runtime_pid=Some(" + std::to_string(stale) + ")"),
              std::string::npos);
}

TEST_F(StartSequence, StaleAgentKeepingThePortEndsInError) {
    const fs::path stale_folder = root / "stale";
    fs::create_directories(stale_folder);
    start_stand_in(agent_dir / "orvia-agent", stale_folder, base_port,
                   {{"daemonize", true}, {"exit_request", "ignore"}, {"sigterm", "ignore"}});
    ASSERT_TRUE(wait_until([&] { return !journal_events("listening").empty(); }));
    auto options = fast_options();
    options.port_release_limit = 400ms;
    build(options);
    const auto started = run(manager->start());
    ASSERT_FALSE(started);
    const std::string text = "Agent process did not release port " + std::to_string(base_port) + " after restart request";
    EXPECT_EQ(started.error().display(), text);
    // Not the silent "stopped" of a normal stop: the failure is shown.
    EXPECT_EQ(manager->snapshot().status, GatewayStatus::Error);
    EXPECT_EQ(manager->snapshot().error, text);
    EXPECT_EQ(journal_events("signal").size(), 1u) << "exactly one SIGTERM";
}

TEST_F(StartSequence, HealthWaitGivesUpAfterItsAttempts) {
    control({{"health", "status"}, {"health_status", 503}});
    auto options = fast_options();
    options.health_attempts = 6;
    options.health_pause = 20ms;
    build(options);
    const auto started = run(manager->start());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "Agent did not respond to /health");
    const std::string log = log_text();
    const std::string waited = log.substr(log.find("Launching agent process"));
    EXPECT_EQ(count_of(waited, "Agent health request failed") + count_of(waited, "status=503 Service Unavailable"), 6)
        << "one probe per attempt";
    const GatewayInfo info = manager->snapshot();
    EXPECT_EQ(info.status, GatewayStatus::Error);
    EXPECT_TRUE(info.pid) << "the child stays tracked";
}

TEST_F(StartSequence, TwoStartsMakeOneLaunch) {
    build(fast_options());
    auto both = [this]() -> shell::asio::awaitable<void> {
        auto first = manager;
        auto launch_one = [first]() -> shell::asio::awaitable<void> { static_cast<void>(co_await first->start()); };
        shell::async_runtime().spawn(launch_one);
        static_cast<void>(co_await manager->start());
    };
    run(both());
    ASSERT_TRUE(wait_until([&] { return count_of(log_text(), "Start skipped because agent is already running") == 1; }));
    EXPECT_EQ(journal_events("start").size(), 1u);
}

TEST_F(StartSequence, EnvironmentOfTheAgent) {
    ASSERT_TRUE(process::set_env("ORVIAAPP_AUTH_BASE_URL", "http://127.0.0.1:4711"));
    build(fast_options());
    ASSERT_TRUE(run(manager->start()));
    ASSERT_TRUE(process::set_env("ORVIA_SET_AFTER_LAUNCH", "late"));
    const auto env = launched_env(journal_events("start"));
    const std::string orvia = (home / ".orvia").string();
    EXPECT_EQ(env["ORVIA_HOME"], orvia);
    EXPECT_EQ(env["ORVIA_WORKSPACE_DIR"], orvia + "/workspace");
    EXPECT_EQ(env["ORVIA_WS_PORT"], std::to_string(base_port));
    EXPECT_EQ(env["ORVIA_HTTP_ENDPOINT"], "https://orvia.invalid");
    EXPECT_EQ(env["ORVIAAPP_API_BASE_URL"], "https://orvia.invalid/api/v1");
    EXPECT_EQ(env["ORVIA_APP_VERSION"], "1.2.3");
    EXPECT_EQ(env["ORVIA_APP_COMMIT"].get<std::string>().size(), 12u);
    EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
    EXPECT_EQ(env["PYTHONUTF8"], "1");
    EXPECT_EQ(env["ORVIA_AUTH_FILE"], (home / ".local/share/app.orvia/auth.json").string());
    EXPECT_EQ(env["ORVIAAPP_AUTH_BASE_URL"], "http://127.0.0.1:4711") << "set before the launch: inherited";
    EXPECT_FALSE(env.contains("ORVIA_SET_AFTER_LAUNCH")) << "set after the launch: not inherited";
    EXPECT_EQ(env["PATH"].get<std::string>().rfind(
                  (resources / "python").string() + ":" + (resources / "uv").string() + ":" +
                  (resources / "node").string() + ":", 0),
              0u);
    auto tools = crypto::decrypt(env["ORVIA_RUNTIME"].get<std::string>());
    ASSERT_TRUE(tools);
    EXPECT_EQ(*tools, nlohmann::json({{"node_path", (resources / "node/node").string()},
                                      {"python_path", (resources / "python/python").string()},
                                      {"uv_path", (resources / "uv/uv").string()}})
                          .dump());
    EXPECT_NE(log_text().find("Injected agent environment variables: count=12, keys=[ORVIA_HOME, ORVIA_WORKSPACE_DIR, "
                              "ORVIA_WS_PORT, ORVIA_HTTP_ENDPOINT, ORVIAAPP_API_BASE_URL, ORVIA_APP_VERSION, "
                              "ORVIA_APP_COMMIT, ORVIA_OS_VERSION, PYTHONIOENCODING, PYTHONUTF8, ORVIA_AUTH_FILE, "
                              "ORVIA_RUNTIME]"),
              std::string::npos);
    EXPECT_EQ(log_text().find(env["ORVIA_RUNTIME"].get<std::string>()), std::string::npos) << "a value was logged";
}

TEST_F(StartSequence, AgentGetsNoDescriptorOfOursAndDefaultSignals) {
    // An Asio socket is not close-on-exec; it must not reach the agent all the same.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    build(fast_options());
    ASSERT_TRUE(run(manager->start()));
    const auto start = journal_events("start").at(0);
    EXPECT_EQ(start["fds"], nlohmann::json::array({0, 1, 2}));
    EXPECT_EQ(start["ignored_signals"], nlohmann::json::array());
    EXPECT_EQ(start["blocked_signals"], nlohmann::json::array());
}

TEST_F(StartSequence, StopOfATrackedAgentSendsExitAndOneSigtermButNoProbe) {
    control({{"exit_request", "ignore"}});
    build(fast_options());
    ASSERT_TRUE(run(manager->start()));
    const int health_before = requests("/orvia-agent/health");
    run(manager->stop());
    ASSERT_TRUE(wait_until([&] { return !journal_events("signal").empty(); }));
    EXPECT_EQ(requests("/orvia-agent/exit"), 1);
    EXPECT_EQ(journal_events("signal").at(0)["signal"], SIGTERM);
    EXPECT_EQ(requests("/orvia-agent/health"), health_before) << "a stop with a known PID probes nothing";
    const GatewayInfo info = manager->snapshot();
    EXPECT_EQ(info.status, GatewayStatus::Stopped);
    EXPECT_FALSE(info.pid);
    EXPECT_FALSE(info.uptime_secs);
    ASSERT_TRUE(wait_until([&] { return count_of(log_text(), "Reaped released agent process: reason=stop") == 1; }));
}

TEST_F(StartSequence, StopWithNothingRunning) {
    build(fast_options());
    run(manager->stop());
    EXPECT_EQ(manager->snapshot().status, GatewayStatus::Stopped);
    const std::string log = log_text();
    EXPECT_NE(log.find("Signal stop skipped because no PID is tracked"), std::string::npos);
    EXPECT_NE(log.find("HTTP exit request did not return normally"), std::string::npos);
    EXPECT_EQ(statuses(), std::vector<std::string>{"stopped"});
}

TEST_F(StartSequence, RestartReplacesTheAgent) {
    build(fast_options());
    ASSERT_TRUE(run(manager->start()));
    const auto first = manager->snapshot().pid;
    ASSERT_TRUE(run(manager->restart()));
    const auto second = manager->snapshot().pid;
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "stopped", "starting", "running"}));
}

TEST_F(StartSequence, SnapshotIsAnsweredWhileAStartHoldsTheLock) {
    control({{"start_delay_ms", 2000}});
    build(fast_options());
    auto launch = [m = manager]() -> shell::asio::awaitable<void> { static_cast<void>(co_await m->start()); };
    shell::async_runtime().spawn(launch);
    ASSERT_TRUE(wait_until([&] { return !journal_events("start").empty(); }));
    const auto t0 = std::chrono::steady_clock::now();
    const GatewayInfo info = manager->snapshot();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_EQ(info.status, GatewayStatus::Starting);
    EXPECT_FALSE(manager->lifecycle_lock().try_lock()) << "the start holds the lock";
    ASSERT_TRUE(wait_until([&] { return manager->snapshot().status == GatewayStatus::Running; }));
}

}  // namespace
}  // namespace orvia::gateway::testing

namespace orvia::gateway::testing {
namespace {

// A second spawn while the first child still runs: the first is stopped, not orphaned.
TEST_F(StartSequence, ReplacedLiveChildIsStopped) {
    control({{"sigterm", "exit"}});
    build(fast_options());
    auto launch_on = [&](std::uint16_t port) {
        process::Launch launch;
        launch.program = (agent_dir / "orvia-agent").string();
        launch.cwd = agent_dir;
        launch.env = {{"ORVIA_WS_PORT", std::to_string(port)}};
        launch.stdout_mode = launch.stderr_mode = process::Stdio::Pipe;
        return launch;
    };
    ASSERT_TRUE(manager->process().spawn(launch_on(base_port), base_port));
    ASSERT_TRUE(wait_until([&] { return journal_events("listening").size() == 1; }));
    const int first = journal_events("listening").at(0)["pid"];
    ASSERT_TRUE(manager->process().spawn(launch_on(base_port + 1), base_port + 1));
    ASSERT_TRUE(wait_until([&] { return !journal_events("signal").empty(); }));
    EXPECT_EQ(journal_events("signal").at(0)["pid"], first);
    ASSERT_TRUE(wait_until([&] { return count_of(log_text(), "Reaped released agent process: reason=replaced") == 1; }));
    EXPECT_NE(manager->process().current_pid(), static_cast<std::uint32_t>(first));
}

// An adopted agent that ends and whose PID goes to another process is never signalled.
TEST_F(StartSequence, AdoptedPidTakenByAnotherProcessIsNotSignalled) {
    ASSERT_EQ(::geteuid(), 0u) << "this test needs root to choose the next PID";
    build(fast_options());
    process::Launch quick;
    quick.program = "/bin/sh";
    quick.args = {"-c", "exit 0"};
    auto adopted = process::Child::spawn(quick);
    ASSERT_TRUE(adopted);
    const pid_t pid = adopted->pid();
    manager->process().adopt_pid(process::PidFd::open(pid).value(), "stop-health");
    ASSERT_TRUE(adopted->wait());
    std::optional<process::Child> other;
    for (int attempt = 0; attempt < 50 && !other; ++attempt) {
        std::ofstream("/proc/sys/kernel/ns_last_pid") << (pid - 1);
        process::Launch sleeper;
        sleeper.program = "/bin/sleep";
        sleeper.args = {"30"};
        auto spawned = process::Child::spawn(sleeper);
        ASSERT_TRUE(spawned);
        if (spawned->pid() == pid) other.emplace(std::move(spawned).value());
        else {
            spawned->signal(SIGKILL);
            static_cast<void>(spawned->wait());
        }
    }
    ASSERT_TRUE(other) << "could not give PID " << pid << " to another process";
    manager->process().signal_stop("stop");
    EXPECT_NE(log_text().find("already exited before signal delivery: stage=stop, pid=" + std::to_string(pid)),
              std::string::npos);
    auto status = other->try_wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(*status) << "the process that took the PID was signalled";
    other->signal(SIGKILL);
    static_cast<void>(other->wait());
}

}  // namespace
}  // namespace orvia::gateway::testing
