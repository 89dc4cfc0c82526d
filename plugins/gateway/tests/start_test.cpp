// The start sequence against real stand-in agents on real loopback ports.

#include "plugins/gateway/tests/rig.hpp"

#include "plugins/gateway/exit.hpp"
#include "plugins/gateway/lib.hpp"

#include "libs/crypto/crypto.hpp"
#include "platform/process/env_lock.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

namespace orvia::gateway::testing {
namespace {

class StartSequence : public GatewayRig {};

// Takes the last entry, so after several launches this is the environment of the most recent one.
// With no start on record it returns an empty object, since back() on an empty vector is
// undefined.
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
    // The journal is written by the agent itself, so this compares the manager's record with the
    // process's own view. A process leads its group exactly when its group ID equals its PID.
    EXPECT_EQ(starts[0]["pid"], *info.pid);
    EXPECT_EQ(starts[0]["pgid"], *info.pid) << "the agent leads a process group of its own";
    EXPECT_EQ(fs::path(starts[0]["cwd"].get<std::string>()), agent_dir) << "started in its own folder";
    // One copy of the log serves all the searches below, because an offset found in one string
    // means nothing in a later, longer one.
    const std::string log = log_text();
    const std::string failed = "Agent health request failed: port=" + std::to_string(base_port);
    // The two positions cut the log into windows: from the beginning to the judgement, and from
    // the judgement to the launch. Three failed probes belong in the first and one in the second,
    // four before the agent exists. Failures after the launch are left uncounted, as their number
    // depends on how quickly the agent comes up.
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
    // The 200 ms let the launch itself succeed, so the end of the child is met by the health wait
    // and not by the spawn.
    control({{"exit_at_start", {{"code", 1}, {"after_ms", 200}}}});
    build(fast_options());
    const auto t0 = std::chrono::steady_clock::now();
    const auto started = run(manager->start());
    ASSERT_FALSE(started);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "it must not wait for all 80 attempts";
    // The PID has to come from the agent's journal, since the manager's record is expected to be
    // empty by now. at(0) throws if no start was recorded, which fails the test instead of reading
    // past the end.
    const auto pid = journal_events("start").at(0)["pid"].get<int>();
    // For PID 4242 the text ends in "(pid=Some(4242), exit_status=exit status: 1)". The caller's
    // error and the snapshot's error must both be exactly this string.
    const std::string text = "Agent stopped unexpectedly while waiting for the health endpoint (pid=Some(" +
                             std::to_string(pid) + "), exit_status=exit status: 1)";
    EXPECT_EQ(started.error().display(), text);
    const GatewayInfo info = manager->snapshot();
    EXPECT_EQ(info.status, GatewayStatus::Error);
    EXPECT_EQ(info.error, text);
    EXPECT_FALSE(info.pid) << "the record is empty";
    // Neither "starting" nor "running" may appear: the agent never became healthy, and the initial
    // state is not announced.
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
    // The kernel completes the handshake of a queued connection without any accept(), so a probe
    // can connect and then hear nothing. The port also counts as taken when an agent tries to bind
    // it.
    ASSERT_EQ(::listen(squatter, 1), 0);
    auto options = fast_options();
    // An unanswered probe costs a whole time-out, and the port is probed several times before the
    // search moves on, so a short one keeps the test quick.
    options.http_timeout = 100ms;
    build(options);
    const auto started = run(manager->start());
    ASSERT_TRUE(started) << started.error().display();
    const std::uint16_t chosen = manager->port();
    // The search goes upwards and covers the next 100 ports: from 20000 it may settle on 20001 to
    // 20100.
    EXPECT_GT(chosen, base_port);
    EXPECT_LE(chosen, base_port + 100);
    // The agent has to be told the port that was finally chosen; with the old one it would try to
    // bind the held port while the manager probes another.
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
    // This is the highest value a 16-bit port can hold. A search that computed 65536 in that type
    // would wrap to 0, so the upward scan has to end here without a candidate.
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
    // The failure has to come from the port choice, before any process is launched.
    EXPECT_TRUE(journal_events("start").empty());
    ::close(squatter);
}

// A health endpoint served by this test process itself, the application: it names its own PID.
class SelfResponder {
public:
    // The socket is bound and listening before the thread starts, so a probe sent right after
    // construction waits in the backlog instead of being refused.
    explicit SelfResponder(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // PortReservation already holds this port bound with the same option. Linux lets a second
        // socket bind it only if both have SO_REUSEADDR and neither is listening yet.
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 16) != 0)
            throw std::runtime_error("cannot listen");
        m_thread = std::thread([this] {
            // One client is served at a time, and the loop ends when accept4 fails, which the
            // destructor brings about by shutting the socket down.
            for (int client; (client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                std::string request;
                char buffer[1024];
                // TCP may deliver the header in pieces, so reading goes on until the blank line
                // that ends it. A peer that closes early also ends the loop; the reply is then
                // sent regardless, and MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE
                // in the test process.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                // rfind with position 0 compares only at the start of the request, which makes it
                // a prefix test without a search through the rest.
                if (request.rfind("GET /orvia-agent/exit", 0) == 0) ++exit_requests;
                // Every path gets this healthy answer, the exit request included. With PID 4242 it
                // is {"ok":true,"process":{"id":4242}}, where 4242 is the test process, the one
                // that also runs the manager.
                const std::string body = "{\"ok\":true,\"process\":{\"id\":" + std::to_string(::getpid()) + "}}";
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                          "\r\nConnection: close\r\n\r\n" + body;
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    // The order matters: the shutdown wakes the thread out of accept4, the join waits until it has
    // stopped using the descriptor, and only then is the number given back for reuse.
    ~SelfResponder() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    // Atomic because the serving thread increments it while the test thread reads it.
    std::atomic<int> exit_requests{0};

private:
    int m_fd = -1;
    std::thread m_thread;
};

// Whatever answers on the first port but is not this profile's agent is left alone: the start
// moves on to another port, and neither the stop nor the final clean-up asks it to exit or
// signals it (a stop and a final clean-up aimed at that port skip their exit request).
TEST_F(StartSequence, ForeignListenersAreLeftAloneAndThePortSearchMovesOn) {
    ASSERT_EQ(::geteuid(), 0u) << "the other user's agent needs root to change its user";
    // Another user must reach the stand-in, its control file and the journal.
    fs::permissions(root, fs::perms(0755));
    // Creates the journal as root beforehand, so that its mode can be widened before a process of
    // the other user has to write to it.
    std::ofstream(journal_file).flush();
    fs::permissions(journal_file, fs::perms(0666));
    // The foreign agents run from a copy outside the bundled folder, so neither their executable
    // nor their working folder is the one the gateway launches from.
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::copy_file(STAND_IN_AGENT, elsewhere / "orvia-agent");
    fs::permissions(elsewhere / "orvia-agent", fs::perms(0755));
    const std::string other_home = "ORVIA_HOME=" + (root / "other-home/.orvia").string();
    // setpriv changes the user and group, drops the supplementary groups and then executes the
    // program in its own place. The PID that start_stand_in() returns is therefore the agent's,
    // which the checks on the journal and waitpid rely on.
    const std::vector<std::string> other_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // With `self` set, the test process answers on the port and the control, environment and
    // prefix are unused; otherwise those three shape the foreign process. `reason` is the ending
    // expected in the log line that rejects the holder.
    struct Case {
        const char* name;
        nlohmann::json control;
        std::vector<std::string> env;
        std::vector<std::string> prefix;
        bool self = false;
        const char* reason;
        bool names_a_process_of_ours = false;  // its answer names a process of this profile
    };
    // Each case is built so that a particular check has to decide. The first agent runs as the
    // same user with another home; the second has this profile's home, so its user gives it away;
    // the third names a process that would pass if the answer alone were believed.
    const Case cases[] = {
        {"another profile's agent (HOME differs)", {}, {other_home}, {}, false, "reason=another profile's agent"},
        {"another user's agent with this profile's home", {}, {own_home_env()}, other_user, false,
         "reason=another user's process"},
        {"another user's listener naming a process of this profile", {}, {}, other_user, false,
         "reason=another user's process", true},
        {"a program that names no process", {{"omit_process", true}}, {"ORVIA_HOME"}, {}, false,
         "reason=no ORVIA_HOME in its environment"},
        {"the application itself", {}, {}, {}, true, "reason=the application itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The port and the ones the search moves on to, kept from every other socket (the
        // outgoing connections of tests running beside this one take ports of the same range).
        const PortReservation ports;
        // Set before the listener is started and before fast_options() is called, so that both aim
        // at the port reserved for this case.
        base_port = ports.base();
        std::optional<SelfResponder> self;
        pid_t foreign = 0;
        pid_t named = 0;
        if (c.self) {
            // Built in place because the serving thread keeps the object's address, and the atomic
            // member rules out copying or moving it anyway.
            self.emplace(base_port);
        } else {
            std::vector<std::string> env = c.env;
            // A bare name without "=" marks the case that runs without a home. It is replaced by
            // an empty list, so nothing is added to the inherited environment.
            if (env == std::vector<std::string>{"ORVIA_HOME"}) env.clear();
            nlohmann::json control = c.control;
            if (c.names_a_process_of_ours) {
                // This process carries the profile's home and belongs to the test, so it would
                // pass for one of ours. The listener of the other user then reports its PID, and
                // at the end of the case it must still be running.
                named = start_program({"sleep", "300"}, root, {own_home_env()});
                control["report_pid"] = named;
                control["report_ppid"] = ::getpid();
            }
            foreign = start_stand_in(elsewhere / "orvia-agent", elsewhere, base_port, control, env, c.prefix);
            // The start has to meet a listener that is already in place; if it came first, it
            // could launch its own agent on this very port.
            ASSERT_TRUE(wait_until([&] { return !GatewayManager::is_port_available(base_port); }));
        }
        // The application's own responder counts in memory, while a foreign process leaves journal
        // entries. The journal is shared by all cases and by our own agents, so entries are
        // matched by PID as well as by path.
        const auto foreign_exits = [&] {
            if (self) return self->exit_requests.load();
            int count = 0;
            for (const auto& entry : journal_events("request"))
                if (entry["pid"] == foreign && entry["path"] == "/orvia-agent/exit") ++count;
            return count;
        };
        // In the `self` case `foreign` stays 0, a PID no journalled process has, so the count is 0
        // there.
        const auto foreign_signals = [&] {
            int count = 0;
            for (const auto& entry : journal_events("signal"))
                if (entry["pid"] == foreign) ++count;
            return count;
        };
        events.clear();
        build(fast_options());
        const auto started = run(manager->start());
        ASSERT_TRUE(started) << started.error().display();
        const GatewayInfo info = manager->snapshot();
        EXPECT_NE(info.port, base_port) << "the port search moves on";
        EXPECT_EQ(info.status, GatewayStatus::Running);
        ASSERT_TRUE(info.pid);
        EXPECT_NE(static_cast<pid_t>(*info.pid), foreign);
        // The snapshot's claim is checked against the agent's word: a single journal entry has to
        // carry both the PID and the port. Two separate matches could come from two different
        // processes.
        bool ours_listens_there = false;
        for (const auto& entry : journal_events("listening"))
            if (entry["pid"] == *info.pid && entry["port"] == info.port) ours_listens_there = true;
        EXPECT_TRUE(ours_listens_there) << "the status names a port our agent does not serve";
        // This case's port and holder: no earlier case's line can stand for it.
        const pid_t holder = c.self ? ::getpid() : foreign;
        EXPECT_NE(log_text().find("Not treating the process on the agent port as ours: port=" +
                                  std::to_string(base_port) + ", pid=Some(" + std::to_string(holder) + "), " +
                                  c.reason),
                  std::string::npos);
        EXPECT_NE(log_text().find("answered by a process that is not this profile's agent; switching startup port: "
                                  "previous_port=" + std::to_string(base_port)),
                  std::string::npos);
        // Ends the agent launched on the port further up, so what follows concerns the foreign
        // holder alone.
        run(manager->stop());

        // A manager whose port is the foreign one: its stop and its final clean-up skip the exit
        // request and adopt nothing.
        auto aimed = std::make_shared<GatewayManager>(app->handle(), fast_options());
        run(aimed->stop());
        EXPECT_FALSE(aimed->snapshot().pid) << "nothing adopted";
        EXIT_IN_PROGRESS.store(true);
        cleanup_on_exit(*aimed);
        // The flag is global to the process. Left set, it would make the next case's start give up
        // as if the application were exiting.
        EXIT_IN_PROGRESS.store(false);
        const std::string port = "port=" + std::to_string(base_port);
        EXPECT_NE(log_text().find("Skipped the agent HTTP exit request: the port is held by a process that is not "
                                  "this profile's agent: " + port),
                  std::string::npos);
        EXPECT_NE(log_text().find("Skipped the synchronous HTTP exit request during final cleanup: the port is held "
                                  "by a process that is not this profile's agent: " + port),
                  std::string::npos);
        EXPECT_EQ(foreign_exits(), 0) << "the foreign listener was asked to exit";
        EXPECT_EQ(foreign_signals(), 0) << "it was signalled";
        if (foreign) {
            // With WNOHANG, waitpid returns 0 while the child still runs and its PID once it has
            // ended. The kill and the blocking wait that follow remove the process, so none of it
            // is left for the next case.
            EXPECT_EQ(::waitpid(foreign, nullptr, WNOHANG), 0) << "it still runs";
            ::kill(foreign, SIGKILL);
            ::waitpid(foreign, nullptr, 0);
        }
        if (named) {
            EXPECT_EQ(::waitpid(named, nullptr, WNOHANG), 0) << "the process its answer named was ended";
            ::kill(named, SIGKILL);
            ::waitpid(named, nullptr, 0);
        }
        // Both managers go before the application whose handle they were built with, and the next
        // case starts from fresh ones.
        aimed.reset();
        manager.reset();
        app.reset();
    }
}

// An agent of this profile that names no process is judged by the socket it listens on, in
// either table: on 127.0.0.1, or on a dual-stack socket on :: (as node's listen(port) makes).
TEST_F(StartSequence, AgentNamingNoProcessIsJudgedAlikeOnEitherStack) {
    struct Case {
        const char* name;
        nlohmann::json control;
    };
    // omit_process leaves the PID out of the health answer, so the manager has to work out for
    // itself who owns the listening socket. The second case moves that socket from the IPv4 table
    // to the IPv6 one.
    const Case cases[] = {
        {"127.0.0.1", {{"omit_process", true}}},
        {"dual-stack ::", {{"omit_process", true}, {"listen", "dual"}}},
    };
    const fs::path earlier = root / "earlier";
    fs::create_directories(earlier);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PortReservation ports;
        base_port = ports.base();
        // The journal grows across the cases, so the count is taken relative to this value. The
        // first case goes from 0 to 1 and the second from 1 to 2, the one new entry being the
        // agent started here; a launch by the manager would add another.
        const int launched_before = static_cast<int>(journal_events("start").size());
        // Without "daemonize" this agent stays a child of the test process and is reused even
        // though its working folder is not its own. StaleAgentOfAnotherRunIsReplaced shows the
        // other outcome, for an agent that has detached itself.
        const pid_t agent = start_stand_in(agent_dir / "orvia-agent", earlier, base_port, c.control, {own_home_env()});
        ASSERT_TRUE(wait_until([&] { return !GatewayManager::is_port_available(base_port); }));
        events.clear();
        build(fast_options());
        const auto started = run(manager->start());
        ASSERT_TRUE(started) << started.error().display();
        const GatewayInfo info = manager->snapshot();
        EXPECT_EQ(info.status, GatewayStatus::Running);
        EXPECT_EQ(info.port, base_port) << "taken for a foreign listener";
        EXPECT_EQ(static_cast<int>(journal_events("start").size()), launched_before + 1) << "a second agent";
        EXPECT_NE(log_text().find("Reusing healthy agent already listening on port: port=" + std::to_string(base_port)),
                  std::string::npos);
        run(manager->stop());
        // waitpid returns the PID once the child has ended and collects it in the same call. Until
        // then it returns 0 and the wait goes on.
        EXPECT_TRUE(wait_until([&] { return ::waitpid(agent, nullptr, WNOHANG) == agent; }))
            << "the stop did not ask it to exit";
        manager.reset();
        app.reset();
    }
}

// Our own child is ours by the handle we hold: launched with PATH only (the workspace file cannot
// be read), it has no ORVIA_HOME and still counts.
TEST_F(StartSequence, OwnChildWithoutAgentHomeReachesRunning) {
    const fs::path workspace_file = home / ".local/share/app.orvia/workspace.json";
    fs::create_directories(workspace_file.parent_path());
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so the file exists and can be opened, yet its
    // JSON string is invalid.
    std::ofstream(workspace_file, std::ios::binary) << "{\"path\":\"/tmp/\xff\xfe\"}";
    // Without its variables the agent learns its port from the application's own environment.
    ASSERT_TRUE(process::set_env("ORVIA_WS_PORT", std::to_string(base_port)));
    auto options = fast_options();
    // If the child were not accepted as ours, the start would run through all its attempts; 30
    // instead of 80 shortens that failure.
    options.health_attempts = 30;
    build(options);
    const auto started = run(manager->start());
    // Removed before the result is checked, because a failing ASSERT returns at once and would
    // leave the variable set.
    ASSERT_TRUE(process::unset_env("ORVIA_WS_PORT"));
    ASSERT_TRUE(started) << started.error().display();
    const auto env = launched_env(journal_events("start"));
    EXPECT_FALSE(env.contains("ORVIA_HOME")) << "the launch was to have PATH only";
    const GatewayInfo info = manager->snapshot();
    EXPECT_EQ(info.status, GatewayStatus::Running);
    EXPECT_EQ(info.pid, journal_events("start").at(0)["pid"].get<std::uint32_t>());
    // The absence of this line matters as much as the status: the child must not have been judged
    // foreign at any moment and then accepted later.
    EXPECT_EQ(log_text().find("Not treating the process on the agent port as ours"), std::string::npos);
}

// An agent that is an interpreted program (its /proc exe is node) is recognised by its home.
TEST_F(StartSequence, InterpretedAgentOfThisProfileIsReused) {
    // The port travels in the environment, as it does for an agent the gateway launches. The
    // executable is node and not the bundled program, so the path of the executable cannot
    // identify this agent.
    const pid_t agent = start_program({"node", (fs::path(ORVIA_GATEWAY_TEST_DIR) / "late_agent.js").string()},
                                      root, {own_home_env(), "LATE_AGENT_DELAY_MS=0",
                                             "ORVIA_WS_PORT=" + std::to_string(base_port)});
    ASSERT_TRUE(wait_until([&] { return !GatewayManager::is_port_available(base_port); }));
    build(fast_options());
    const auto started = run(manager->start());
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_TRUE(journal_events("start").empty()) << "a stand-in was launched instead";
    EXPECT_EQ(manager->snapshot().pid, static_cast<std::uint32_t>(agent));
    EXPECT_EQ(manager->snapshot().port, base_port);
    // previous_pid=0 stands for no agent tracked before, so this line records an adoption and not
    // the replacement of another process.
    EXPECT_NE(log_text().find("reason=startup-health, previous_pid=0, pid=" + std::to_string(agent)), std::string::npos);
    run(manager->stop());
    int status = 0;
    EXPECT_TRUE(wait_until([&] { return ::waitpid(agent, &status, WNOHANG) == agent; }))
        << "the stop did not end it";  // the rig kills it otherwise
}

TEST_F(StartSequence, OwnHealthyAgentIsReusedWithoutALaunch) {
    // Our child, from the bundled executable: what a previous start of this process left.
    const pid_t own = start_stand_in(agent_dir / "orvia-agent", agent_dir, base_port, {}, {own_home_env()});
    ASSERT_TRUE(wait_until([&] { return !GatewayManager::is_port_available(base_port); }));
    build(fast_options());
    const auto started = run(manager->start());
    ASSERT_TRUE(started) << started.error().display();
    // The one entry belongs to the agent started above; a launch by the manager would make it two.
    EXPECT_EQ(journal_events("start").size(), 1u) << "no second agent";
    EXPECT_EQ(manager->snapshot().pid, static_cast<std::uint32_t>(own));
    EXPECT_NE(log_text().find("reason=startup-health, previous_pid=0, pid=" + std::to_string(own)), std::string::npos);
    // To the listeners of status events a reused agent looks the same as a freshly launched one.
    EXPECT_EQ(statuses(), std::vector<std::string>{"running"});
}

TEST_F(StartSequence, StaleAgentOfAnotherRunIsReplaced) {
    const fs::path stale_folder = root / "stale";
    fs::create_directories(stale_folder);
    // It ends on the exit request alone: a SIGTERM that came first would end it before it has
    // read the request on a busy machine.
    start_stand_in(agent_dir / "orvia-agent", stale_folder, base_port, {{"daemonize", true}, {"sigterm", "ignore"}},
                   {own_home_env()});
    ASSERT_TRUE(wait_until([&] { return !journal_events("listening").empty(); }));
    // A process that daemonizes goes on under another PID than the one first started, so the PID
    // comes from the entry written by the process that really listens.
    const int stale = journal_events("listening").at(0)["pid"];
    build(fast_options());
    const auto started = run(manager->start());
    ASSERT_TRUE(started) << started.error().display();
    // Replacing an agent is announced as a stop followed by a new start, whereas a start on a free
    // port announces "running" alone.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"stopped", "starting", "running"}));
    const GatewayInfo info = manager->snapshot();
    ASSERT_TRUE(info.pid);
    EXPECT_NE(static_cast<int>(*info.pid), stale);
    EXPECT_EQ(info.port, base_port) << "the same port once it is free";
    // The journal holds the requests of both agents, so the old one received the exit request once
    // and the new one none.
    EXPECT_EQ(requests("/orvia-agent/exit"), 1);
    EXPECT_NE(log_text().find("Replacing inherited agent runtime before startup: port=" + std::to_string(base_port) +
                              ", runtime_pid=Some(" + std::to_string(stale) + ")"),
              std::string::npos);
}

TEST_F(StartSequence, StaleAgentKeepingThePortEndsInError) {
    const fs::path stale_folder = root / "stale";
    fs::create_directories(stale_folder);
    // Ignoring both the exit request and SIGTERM leaves nothing in this sequence that would make
    // the agent give up the port.
    start_stand_in(agent_dir / "orvia-agent", stale_folder, base_port,
                   {{"daemonize", true}, {"exit_request", "ignore"}, {"sigterm", "ignore"}}, {own_home_env()});
    ASSERT_TRUE(wait_until([&] { return !journal_events("listening").empty(); }));
    auto options = fast_options();
    // The agent holds the port throughout, so the start waits out this whole limit; 400 ms keeps
    // that short.
    options.port_release_limit = 400ms;
    build(options);
    const auto started = run(manager->start());
    ASSERT_FALSE(started);
    const std::string text = "Agent process did not release port " + std::to_string(base_port) + " after restart request";
    EXPECT_EQ(started.error().display(), text);
    // Not the silent "stopped" of a normal stop: the failure is shown.
    EXPECT_EQ(manager->snapshot().status, GatewayStatus::Error);
    EXPECT_EQ(manager->snapshot().error, text);
    // The agent records the signal it ignores, so a single entry shows that SIGTERM is not
    // repeated while the manager waits for the port.
    EXPECT_EQ(journal_events("signal").size(), 1u) << "exactly one SIGTERM";
}

TEST_F(StartSequence, HealthWaitGivesUpAfterItsAttempts) {
    // The agent runs and answers, but with an error status, so the wait can end neither by success
    // nor by the end of the child.
    control({{"health", "status"}, {"health_status", 503}});
    auto options = fast_options();
    options.health_attempts = 6;
    options.health_pause = 20ms;
    build(options);
    const auto started = run(manager->start());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "Agent did not respond to /health");
    // This start's probes of its agent's port, from its launch on.
    const std::string port = "port=" + std::to_string(manager->port());
    const std::string log = log_text();
    const auto launched = log.find("Launching agent process: " + port);
    ASSERT_NE(launched, std::string::npos);
    const std::string waited = log.substr(launched);
    // The attempts fail in two ways: refused until the agent listens, and 503 afterwards. How they
    // divide depends on the machine, for example 2 refused and 4 answered, so only the sum is
    // fixed at 6.
    EXPECT_EQ(count_of(waited, "Agent health request failed: " + port) +
                  count_of(waited, "returned non-success status: " + port + ", status=503 Service Unavailable"),
              6)
        << "one probe per attempt";
    const GatewayInfo info = manager->snapshot();
    EXPECT_EQ(info.status, GatewayStatus::Error);
    // Unlike a child that died at its start, this one is still running, so its PID has to be kept
    // for a later stop to find it.
    EXPECT_TRUE(info.pid) << "the child stays tracked";
}

TEST_F(StartSequence, TwoStartsMakeOneLaunch) {
    build(fast_options());
    // One start is handed to the runtime and the other awaited here, so both compete for the same
    // manager. The first is not awaited by anyone, which is why it gets a shared_ptr of its own.
    auto both = [this]() -> shell::asio::awaitable<void> {
        auto first = manager;
        auto launch_one = [first]() -> shell::asio::awaitable<void> { static_cast<void>(co_await first->start()); };
        shell::async_runtime().spawn(launch_one);
        static_cast<void>(co_await manager->start());
    };
    run(both());
    // Either start may win; the loser writes this line once. The awaited start can return before
    // the other has got that far, so the log is polled instead of read once.
    ASSERT_TRUE(wait_until([&] { return count_of(log_text(), "Start skipped because agent is already running") == 1; }));
    EXPECT_EQ(journal_events("start").size(), 1u);
}

TEST_F(StartSequence, EnvironmentOfTheAgent) {
    ASSERT_TRUE(process::set_env("ORVIAAPP_AUTH_BASE_URL", "http://127.0.0.1:4711"));
    build(fast_options());
    ASSERT_TRUE(run(manager->start()));
    // A process gets its environment as a copy when it is executed, so a change made here cannot
    // reach the running agent.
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
    // Searching at position 0 only makes this a prefix test. The bundled folders come first, in
    // this order, so their tools are found before those of the inherited PATH behind the last
    // colon.
    EXPECT_EQ(env["PATH"].get<std::string>().rfind(
                  (resources / "python").string() + ":" + (resources / "uv").string() + ":" +
                  (resources / "node").string() + ":", 0),
              0u);
    // The variable holds encrypted text, so it has to be decrypted before the tool paths can be
    // compared.
    auto tools = crypto::decrypt(env["ORVIA_RUNTIME"].get<std::string>());
    ASSERT_TRUE(tools);
    // The comparison is byte for byte. It works because nlohmann::json keeps object keys sorted,
    // so the order is node, python, uv however the object was built.
    EXPECT_EQ(*tools, nlohmann::json({{"node_path", (resources / "node/node").string()},
                                      {"python_path", (resources / "python/python").string()},
                                      {"uv_path", (resources / "uv/uv").string()}})
                          .dump());
    // The 12 names are the variables set for the agent. PATH and the inherited
    // ORVIAAPP_AUTH_BASE_URL are not among them although the agent has both, and the line shows
    // names without values.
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
    // Port 0 lets the kernel pick a free one. The acceptor stays open until the test ends, so its
    // descriptor exists at the moment of the launch.
    boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ::signal(SIGPIPE, SIG_IGN);
    // The launch runs on one of the runtime's worker threads: block SIGUSR1 on every one of them
    // (each job waits until all have run, so each runs on a thread of its own).
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    // Has to match the number of the runtime's worker threads. With more jobs than threads the
    // jobs would wait for one another without end; with fewer, a thread could be left without the
    // mask and happen to run the launch.
    constexpr int WORKERS = 4;
    std::mutex gate;
    std::condition_variable all_in;
    int arrived = 0;
    std::set<std::thread::id> threads;
    for (int i = 0; i < WORKERS; ++i)
        shell::asio::post(shell::async_runtime().executor(), [&] {
            pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            std::unique_lock lock(gate);
            threads.insert(std::this_thread::get_id());
            ++arrived;
            all_in.notify_all();
            // Each job keeps its thread occupied until the fourth has arrived, so no thread can
            // take two of them.
            all_in.wait(lock, [&] { return arrived >= WORKERS; });
        });
    {
        std::unique_lock lock(gate);
        // The bound turns a runtime with too few threads into a failed assertion instead of a
        // hang.
        ASSERT_TRUE(all_in.wait_for(lock, 10s, [&] { return arrived >= WORKERS; }));
        ASSERT_EQ(threads.size(), static_cast<std::size_t>(WORKERS)) << "every worker thread has the mask";
    }
    build(fast_options());
    ASSERT_TRUE(run(manager->start()));
    const auto start = journal_events("start").at(0);
    EXPECT_EQ(start["fds"], nlohmann::json::array({0, 1, 2}));
    // Ignored signals and the blocked mask both survive exec, unlike handlers. Empty lists
    // therefore show that the launch reset the SIGPIPE and SIGUSR1 settings made above.
    EXPECT_EQ(start["ignored_signals"], nlohmann::json::array());
    EXPECT_EQ(start["blocked_signals"], nlohmann::json::array());
}

TEST_F(StartSequence, StopOfATrackedAgentSendsExitAndOneSigtermButNoProbe) {
    // An agent that obeyed the exit request could be gone before the signal arrived, and the
    // journal would then have no SIGTERM to show.
    control({{"exit_request", "ignore"}});
    build(fast_options());
    ASSERT_TRUE(run(manager->start()));
    // Kept from before the stop, because the snapshot afterwards no longer has it and the log line
    // below is looked up by it.
    const auto pid = manager->snapshot().pid;
    ASSERT_TRUE(pid);
    // The start has already probed this agent, so the check compares with this count and not with
    // zero.
    const int health_before = requests("/orvia-agent/health");
    run(manager->stop());
    // The entry is written by the agent in its own time, possibly after stop() has returned.
    ASSERT_TRUE(wait_until([&] { return !journal_events("signal").empty(); }));
    EXPECT_EQ(requests("/orvia-agent/exit"), 1);
    EXPECT_EQ(journal_events("signal").at(0)["signal"], SIGTERM);
    EXPECT_EQ(requests("/orvia-agent/health"), health_before) << "a stop with a known PID probes nothing";
    const GatewayInfo info = manager->snapshot();
    EXPECT_EQ(info.status, GatewayStatus::Stopped);
    EXPECT_FALSE(info.pid);
    EXPECT_FALSE(info.uptime_secs);
    const std::string reaped = "Reaped released agent process: reason=stop, pid=Some(" + std::to_string(*pid) + "),";
    // The child is collected apart from the stop, so the line may appear only after stop() has
    // returned.
    ASSERT_TRUE(wait_until([&] { return count_of(log_text(), reaped) == 1; }));
}

TEST_F(StartSequence, StopWithNothingRunning) {
    build(fast_options());
    run(manager->stop());
    EXPECT_EQ(manager->snapshot().status, GatewayStatus::Stopped);
    const std::string log = log_text();
    // Without a PID there is nothing to signal, yet the exit request is still tried on the port.
    // Nothing listens there, so it fails, and the stop still ends in "stopped".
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
    // The first "running" comes from start(); the other three come from restart(), which stops the
    // old agent and starts anew.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "stopped", "starting", "running"}));
}

TEST_F(StartSequence, SnapshotIsAnsweredWhileAStartHoldsTheLock) {
    // Two seconds of delay keep the start waiting for health, and so holding its lock, long enough
    // for the snapshot to be taken meanwhile.
    control({{"start_delay_ms", 2000}});
    build(fast_options());
    auto launch = [m = manager]() -> shell::asio::awaitable<void> { static_cast<void>(co_await m->start()); };
    shell::async_runtime().spawn(launch);
    ASSERT_TRUE(wait_until([&] { return !journal_events("start").empty(); }));
    const auto t0 = std::chrono::steady_clock::now();
    const GatewayInfo info = manager->snapshot();
    // 50 ms is far below the agent's 2 s delay, so a snapshot that waited for the start's lock
    // would not fit into it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_EQ(info.status, GatewayStatus::Starting);
    EXPECT_FALSE(manager->lifecycle_lock().try_lock()) << "the start holds the lock";
    // Lets the start finish before the rig is taken down.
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
    // Builds a launch by hand for the process layer, so no port choice, health probe or status
    // change takes part. The port is the one variable set here.
    auto launch_on = [&](std::uint16_t port) {
        process::Launch launch;
        launch.program = (agent_dir / "orvia-agent").string();
        launch.cwd = agent_dir;
        launch.env = {{"ORVIA_WS_PORT", std::to_string(port)}};
        launch.stdout_mode = launch.stderr_mode = process::Stdio::Pipe;
        return launch;
    };
    ASSERT_TRUE(manager->process().spawn(launch_on(base_port), base_port));
    // The first agent has to be up before it is replaced, so that it can record the signal it
    // receives.
    ASSERT_TRUE(wait_until([&] { return journal_events("listening").size() == 1; }));
    const int first = journal_events("listening").at(0)["pid"];
    // The neighbouring port keeps the two agents from competing for one address while both are
    // alive for a moment.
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
    // Adopted before the child is collected: until then its PID cannot be given away, even if it
    // has already exited. The descriptor stays tied to that process, whatever later happens to the
    // number.
    manager->process().adopt_pid(process::PidFd::open(pid).value(), "stop-health");
    // Collecting the child frees its PID, which makes it available to the loop below.
    ASSERT_TRUE(adopted->wait());
    std::optional<process::Child> other;
    // Every process started on the machine meanwhile (parallel tests) can take the PID first:
    // try until a deadline, not a count.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!other && std::chrono::steady_clock::now() < give_up) {
        // The kernel continues from the value written here: for PID 4242 the file gets 4241 and
        // the next process gets 4242. The temporary stream is destroyed at the end of the
        // statement, so the value is written before the spawn.
        std::ofstream("/proc/sys/kernel/ns_last_pid") << (pid - 1);
        process::Launch sleeper;
        sleeper.program = "/bin/sleep";
        sleeper.args = {"30"};
        auto spawned = process::Child::spawn(sleeper);
        ASSERT_TRUE(spawned);
        if (spawned->pid() == pid) other.emplace(std::move(spawned).value());
        else {
            // A sleeper with a different PID is ended and collected at once, so failed tries do
            // not pile up.
            spawned->signal(SIGKILL);
            static_cast<void>(spawned->wait());
        }
    }
    ASSERT_TRUE(other) << "could not give PID " << pid << " to another process";
    // A signal sent to the bare number would hit `other`, which now owns it. The adopted
    // descriptor still refers to the process that has ended, and the manager is expected to notice
    // that.
    manager->process().signal_stop("stop");
    EXPECT_NE(log_text().find("already exited before signal delivery: stage=stop, pid=" + std::to_string(pid)),
              std::string::npos);
    auto status = other->try_wait();
    // Two levels are checked: the outer result says that the query worked, the inner one holds an
    // exit status and is empty while the process runs.
    ASSERT_TRUE(status);
    EXPECT_FALSE(*status) << "the process that took the PID was signalled";
    other->signal(SIGKILL);
    static_cast<void>(other->wait());
}

}  // namespace
}  // namespace orvia::gateway::testing

namespace orvia::gateway::testing {
namespace {

// Ended: gone, or a zombie nobody has collected yet.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // For a process that is gone the file cannot be opened, so the read fails and counts as ended.
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the search starts from the end. In "4242 (orvia-agent) Z 1" the state is two characters
    // after the last parenthesis.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A listener that accepts the first connection (the start's first health probe of the port) and
// holds it unanswered until released: the start is then known to be inside its port choice.
class HeldProbe {
public:
    explicit HeldProbe(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 4) != 0)
            throw std::runtime_error("cannot listen");
        m_thread = std::thread([this] {
            // If release() comes before any probe, the shutdown makes accept4 fail and `client` is
            // negative. The thread still goes through the wait below, so the join ends either way.
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            std::unique_lock lock(m_mutex);
            m_accepted = true;
            m_changed.notify_all();
            // The condition is tested before the thread sleeps, so a release that came earlier is
            // not missed.
            m_changed.wait(lock, [&] { return m_released; });
            if (client >= 0) ::close(client);
        });
    }
    ~HeldProbe() { release(); }
    bool wait_accepted(std::chrono::milliseconds bound) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return m_accepted; });
    }
    // Later probes are refused and the held one ends without an answer.
    void release() {
        // A second call does nothing, which lets the destructor call release() after a test has
        // already done so.
        if (m_fd < 0) return;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_fd = -1;
        {
            // The lock is given up before the join, because the thread has to take the mutex again
            // to leave its wait.
            std::lock_guard lock(m_mutex);
            m_released = true;
            m_changed.notify_all();
        }
        m_thread.join();
    }

private:
    int m_fd = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_accepted = false;
    bool m_released = false;
};

// Runs a start on the runtime while the test thread plays the exiting application. A test calls
// start_in_background(), waits until the start has reached the point of interest, calls
// exit_with_a_code() and then polls result(). It has to see a result before it ends, because the
// background coroutine uses this object.
class ExitWithACode : public GatewayRig {
protected:
    // The start, in the background; `finished` once it has returned.
    void start_in_background() {
        shell::async_runtime().spawn([this]() -> shell::asio::awaitable<void> {
            auto outcome = co_await manager->start();
            // Taken after the co_await, so the mutex is not held while the start is suspended and
            // result() can be polled meanwhile.
            std::lock_guard lock(m_result_mutex);
            m_result.emplace(std::move(outcome));
        });
    }
    // Returns a copy made under the lock; it is empty as long as the start is still running.
    std::optional<GatewayResult<void>> result() {
        std::lock_guard lock(m_result_mutex);
        return m_result;
    }
    // What an exit that carries a code does in the gateway: the flag, then the final clean-up.
    void exit_with_a_code() {
        // The flag goes up first, so that a launch that gets past the clean-up already finds it
        // set. In the other order a child started between the two steps could be missed by both.
        EXIT_IN_PROGRESS.store(true);
        cleanup_on_exit(*manager);
    }

private:
    std::mutex m_result_mutex;
    std::optional<GatewayResult<void>> m_result;
};

// The exit arrives while the start is choosing its port: no agent is launched afterwards.
TEST_F(ExitWithACode, BeforeTheLaunchNoAgentIsStarted) {
    auto options = fast_options();
    options.http_timeout = 60s;  // the held probe waits for the test, not for a time-out
    // Listens before the start begins, so the first probe of the port is the one it catches.
    HeldProbe held(base_port);
    build(options);
    start_in_background();
    ASSERT_TRUE(held.wait_accepted(30s));
    exit_with_a_code();
    // Released only after the clean-up has finished, so the start resumes with the exit already
    // behind it and has to notice the flag by itself before launching.
    held.release();
    ASSERT_TRUE(wait_until([&] { return result().has_value(); }, 30s));
    ASSERT_FALSE(*result());
    EXPECT_EQ(result()->error().display(), "Agent startup cancelled because app exit is in progress");
    EXPECT_TRUE(journal_events("start").empty()) << "an agent was launched after the final clean-up";
    EXPECT_NE(log_text().find("Agent launch skipped because app exit is in progress: port=" + std::to_string(base_port)),
              std::string::npos);
    EXPECT_EQ(manager->snapshot().status, GatewayStatus::Starting) << "an interrupted start is no failure";
}

// The exit arrives once the child runs: after it is recorded (the final clean-up signals it), or
// while it is being recorded (the launch signals it itself). Either way it ends.
class ExitDuringTheLaunch : public ExitWithACode, public ::testing::WithParamInterface<bool> {};

TEST_P(ExitDuringTheLaunch, TheChildIsStopped) {
    const bool while_recording = GetParam();
    // An agent that never turns healthy, so the start is still waiting for it when the exit comes,
    // and that only a signal ends.
    control({{"health", "status"}, {"health_status", 503}, {"exit_request", "ignore"}});
    build(fast_options());
    std::mutex gate;
    std::condition_variable changed;
    bool entered = false, go = false;
    pid_t launched = 0;
    // The observer holds the launch at the point where the child exists but is not yet recorded.
    // It stays there until `go`, so the clean-up runs without finding a recorded PID.
    if (while_recording)
        manager->process().set_launch_observer([&](pid_t pid) {
            std::unique_lock lock(gate);
            entered = true;
            launched = pid;
            changed.notify_all();
            changed.wait(lock, [&] { return go; });
        });
    start_in_background();
    if (while_recording) {
        std::unique_lock lock(gate);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return entered; }));
    } else {
        // A current PID is the sign that the child has been recorded, which is the other order
        // under test.
        ASSERT_TRUE(wait_until([&] { return manager->process().current_pid().has_value(); }, 30s));
        launched = static_cast<pid_t>(*manager->process().current_pid());
    }
    // The child is past its start (a loaded machine may not have run it yet), so the one launch
    // is on record whichever signal ends it.
    ASSERT_TRUE(wait_until([&] { return journal_events("start").size() == 1; }, 30s));
    // With the observer still blocking, this call has to return without the launch. It waits 100
    // ms for it and goes on, as the log line checked below shows.
    exit_with_a_code();
    {
        std::lock_guard lock(gate);
        go = true;
        changed.notify_all();
    }
    ASSERT_TRUE(wait_until([&] { return result().has_value(); }, 30s));
    ASSERT_FALSE(*result());
    // The health wait sees the exit, or first the end of the child the final clean-up stopped.
    const std::string error = result()->error().display();
    const std::string child_ended =
        "Agent stopped unexpectedly while waiting for the health endpoint (pid=Some(" + std::to_string(launched) + ")";
    // Only the beginning is compared, because the exit status that follows depends on how the
    // child ended.
    if (error.rfind(child_ended, 0) != 0) {
        EXPECT_EQ(error, "Agent startup cancelled because app exit is in progress");
    }
    EXPECT_TRUE(wait_until([&] { return process_ended(launched); }, 10s)) << "the agent outlives the exit";
    const std::string log = log_text();
    // Each order has its own line naming who stopped the child: the launch itself, once it saw the
    // flag, or the final clean-up, from the recorded PID.
    if (while_recording) {
        EXPECT_NE(log.find("An agent launch is still under way after 100 ms; final cleanup goes on without it"),
                  std::string::npos);
        EXPECT_NE(log.find("App exit began while the agent was being launched; stopping it: pid=" +
                           std::to_string(launched)),
                  std::string::npos);
    } else {
        EXPECT_NE(log.find("Sending final synchronous termination signal; no wait will be performed: pid=" +
                           std::to_string(launched)),
                  std::string::npos);
    }
    EXPECT_EQ(journal_events("start").size(), 1u);
}

// The generator turns the flag into a readable suffix, so that a failure names the order, as in
// TheChildIsStopped/AfterItIsRecorded for false.
INSTANTIATE_TEST_SUITE_P(Orders, ExitDuringTheLaunch, ::testing::Values(false, true),
                         [](const auto& order) { return order.param ? "WhileTheChildIsRecorded" : "AfterItIsRecorded"; });

}  // namespace
}  // namespace orvia::gateway::testing
