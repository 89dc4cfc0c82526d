#pragma once
// The gateway plugin in a headless application on real folders (FolderFixture): the resource
// folder is the fixture's, the agent is whatever executable a test puts at
// resources/agent/orvia-agent, the port is a free one of this run, and the timings are short.
// Processes the agents leave behind are found through /proc.

#include "platform/shell/headless/test_driver.hpp"
#include "platform/shell/tests/runtime_owner.hpp"
#include "plugins/gateway/exit.hpp"
#include "plugins/gateway/lib.hpp"
#include "plugins/gateway/manager.hpp"
#include "plugins/gateway/supervisor.hpp"
#include "plugins/gateway/tests/folder_fixture.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace orvia::gateway::testing {

inline void ensure_runtime() { ASSERT_TRUE(shell::testing::own_async_runtime(shell::RuntimeOptions{4})); }

// A port nothing listens on right now (the kernel's choice, so never a fixed one).
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct ProcStat {
    pid_t pid = 0;
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

inline std::vector<ProcStat> all_processes() {
    std::vector<ProcStat> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        ProcStat stat;
        stat.pid = std::stoi(name);
        std::istringstream rest(line.substr(close + 2));
        rest >> stat.state >> stat.ppid >> stat.pgrp;
        out.push_back(stat);
    }
    return out;
}

class GatewayApp : public FolderFixture {
protected:
    void SetUp() override {
        FolderFixture::SetUp();
        ensure_runtime();
        EXIT_IN_PROGRESS.store(false);
        shutdown_watchdog_delay = SHUTDOWN_WATCHDOG_DELAY;
        options.initial_port = free_port();
        options.port_probe_pause = std::chrono::milliseconds(10);
        options.health_pause = std::chrono::milliseconds(20);
        options.port_release_pause = std::chrono::milliseconds(20);
        supervisor.period = std::chrono::milliseconds(100);
    }
    void TearDown() override {
        // Anything an agent of this test left running goes now; the test has already judged it.
        for (const auto& process : all_processes())
            if (process.ppid == ::getpid() || agent_groups.count(process.pgrp)) ::kill(process.pid, SIGKILL);
        EXIT_IN_PROGRESS.store(true);  // stops supervisors and starts of this test's application
        // Every task that works on the gateway holds its manager; one that only sleeps (the
        // supervisor between checks, the watchdog) holds the application handle alone, and finds
        // no manager once the application is gone. The tasks that hold it read the folders'
        // environment variables, which the fixture's tear-down sets back: they end first.
        std::weak_ptr<GatewayManager> in_use;
        if (app) in_use = handle().try_state<GatewayManager>();
        driver.reset();
        app.reset();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!in_use.expired() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(in_use.expired()) << "a task still works on the gateway 30 s after the test";
        FolderFixture::TearDown();
    }

    // An agent that is a shell script: `body` runs as /bin/sh.
    void agent_script(const std::string& body) {
        const fs::path agent = resources / "agent" / "orvia-agent";
        write(agent, "#!/bin/sh\n" + body + "\n");
        fs::permissions(agent, fs::perms(0755));
    }

    void start_app() {
        shell::ShellContext context;
        context.identifier = "app.orvia";
        context.product_name = "Talvoro";
        context.version = "0.1.0";
        context.package = shell::PackageInfo{"orvia", "0.1.0", "Orvia", "test"};
        std::vector<std::string> granted;
        for (const char* name : {"get_gateway_info", "gateway_start", "gateway_stop", "gateway_restart",
                                 "workspace_apply_directory", "workspace_clear_override"})
            granted.push_back(shell::command_key("gateway", name));
        context.capability_check = shell::allow_local_commands(std::move(granted));
        shell::Builder builder;
        builder.resource_dir(app_dir);
        auto timings = std::make_shared<GatewayOptions>(options);
        auto period = std::make_shared<SupervisorOptions>(supervisor);
        builder.plugin(shell::PluginBuilder("gateway-test-timings")
                           .setup([timings, period](shell::AppHandle& handle) -> Result<void> {
                               static_cast<void>(handle.manage(timings));
                               static_cast<void>(handle.manage(period));
                               return {};
                           })
                           .build());
        builder.plugin(init());
        for (auto& extra : extra_plugins) builder.plugin(std::move(extra));
        extra_plugins.clear();
        auto built = builder.build(std::move(context), std::make_unique<shell::HeadlessBackend>());
        ASSERT_TRUE(built.ok()) << built.error().message;
        app.emplace(std::move(built).value());
        driver.emplace(*app);
        driver->start();
    }

    shell::AppHandle handle() const { return app->handle(); }
    GatewayManager& manager() const { return *handle().try_state<GatewayManager>(); }

    shell::CommandReply call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
        shell::Caller caller{"main", "main", "orvia-ui://localhost/main", true};
        auto pending = driver->start_invoke(caller, shell::command_key("gateway", command), std::move(args));
        EXPECT_TRUE(driver->pump_until([&] { return pending->ready(); }, std::chrono::seconds(30)));
        return pending->ready() ? *pending->get() : shell::CommandReply(fail("no answer"));
    }

    // Polls (with the main thread pumped) until `done`, within a generous bound.
    bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(40)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            driver->pump();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    std::vector<shell::JsonValue> events_announced() const {
        std::vector<shell::JsonValue> out;
        for (const auto& delivered : driver->emitted(STATUS_CHANGED_EVENT)) out.push_back(delivered.event.payload);
        return out;
    }
    std::vector<std::string> statuses_announced() const {
        std::vector<std::string> out;
        for (const auto& payload : events_announced()) out.push_back(payload.at("status").get<std::string>());
        return out;
    }

    // PIDs the log names as agent processes (launches and exits).
    std::set<pid_t> agent_pids() const {
        std::set<pid_t> pids;
        static const std::regex pid_field(R"(pid=Some\((\d+)\))");
        for (const auto& line : log_lines())
            for (std::sregex_iterator it(line.begin(), line.end(), pid_field), end; it != end; ++it)
                pids.insert(std::stoi((*it)[1]));
        return pids;
    }

    GatewayOptions options;
    SupervisorOptions supervisor;
    std::vector<std::unique_ptr<shell::Plugin>> extra_plugins;  // set up after the gateway
    std::set<pid_t> agent_groups;
    std::optional<shell::App> app;
    std::optional<shell::TestDriver> driver;
};

}  // namespace orvia::gateway::testing
