// The supervisor's decisions when it holds no managed child, and the one row where the health
// answer names another process than the child, each against real stand-in agents on loopback.
// A check is run directly (reconcile_process_state) instead of waiting for the task's period.

#include "plugins/gateway/lib.hpp"
#include "plugins/gateway/supervisor.hpp"
#include "plugins/gateway/tests/rig.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

namespace orvia::gateway::testing {
namespace {

class SupervisorRows : public GatewayRig {
protected:
    void check() {
        manager->should_run().store(true);
        run(reconcile_process_state(*manager));
    }
    pid_t external(std::vector<std::string> env, nlohmann::json settings = nlohmann::json::object()) {
        const pid_t pid = start_stand_in(agent_dir / "orvia-agent", root, base_port, std::move(settings), std::move(env));
        EXPECT_TRUE(wait_until([&] { return !GatewayManager::is_port_available(base_port); }));
        return pid;
    }
    int exit_requests_to(pid_t pid) const {
        int count = 0;
        for (const auto& entry : journal_events("request"))
            if (entry["pid"] == pid && entry["path"] == "/orvia-agent/exit") ++count;
        return count;
    }
};

// This profile's runtime, healthy and not our child: adopted under "supervisor-health" and shown
// running; once it is gone, the next check restarts with the external runtime's reason.
TEST_F(SupervisorRows, AdoptsThisProfilesHealthyRuntimeAndRestartsOnceItIsGone) {
    const pid_t runtime = external({own_home_env()});
    build(fast_options());
    check();
    EXPECT_EQ(manager->snapshot().pid, static_cast<std::uint32_t>(runtime));
    EXPECT_EQ(manager->snapshot().status, GatewayStatus::Running);
    EXPECT_NE(log_text().find("Adopted healthy agent process for lifecycle cleanup: reason=supervisor-health, "
                              "previous_pid=0, pid=" + std::to_string(runtime)),
              std::string::npos);
    EXPECT_TRUE(journal_events("start").size() == 1) << "nothing launched while it answers";

    ASSERT_EQ(::kill(runtime, SIGKILL), 0);
    ASSERT_EQ(::waitpid(runtime, nullptr, 0), runtime);
    check();
    EXPECT_NE(log_text().find("Supervisor restarting agent: attempt=1/10, port=" + std::to_string(base_port) +
                              ", reason=Agent health check failed after tracked external runtime exited, "
                              "tracked_pid=Some(" + std::to_string(runtime) + ")"),
              std::string::npos);
    ASSERT_EQ(journal_events("start").size(), 2u) << "a new agent was launched";
    const GatewayInfo info = manager->snapshot();
    EXPECT_EQ(info.status, GatewayStatus::Running);
    ASSERT_TRUE(info.pid);
    EXPECT_NE(static_cast<pid_t>(*info.pid), runtime);
    EXPECT_EQ(manager->restart_attempts().load(), 0u);
}

// Another profile's runtime answering on the port is no answer of ours: it is not adopted, not
// asked to exit, not signalled, and our own agent starts on another port.
TEST_F(SupervisorRows, AnotherProfilesRuntimeIsNeitherAdoptedNorTouched) {
    const pid_t other = external({"ORVIA_HOME=" + (root / "other-home/.orvia").string()});
    build(fast_options());
    check();
    EXPECT_EQ(log_text().find("reason=supervisor-health"), std::string::npos) << "it was adopted";
    EXPECT_NE(log_text().find("reason=Agent health check failed and no runtime process is tracked"), std::string::npos);
    const GatewayInfo info = manager->snapshot();
    EXPECT_EQ(info.status, GatewayStatus::Running);
    EXPECT_NE(info.port, base_port);
    ASSERT_TRUE(info.pid);
    EXPECT_NE(static_cast<pid_t>(*info.pid), other);
    run(manager->stop());
    EXPECT_EQ(exit_requests_to(other), 0);
    for (const auto& signal : journal_events("signal")) EXPECT_NE(signal["pid"], other);
    EXPECT_EQ(::kill(other, 0), 0);
}

// An adopted runtime that is alive but does not answer: one warning for the whole run of failed
// checks, and no restart.
TEST_F(SupervisorRows, LiveAdoptedRuntimeThatStopsAnsweringIsWarnedAboutOnce) {
    const pid_t runtime = external({own_home_env()}, {{"health", "status"}, {"health_status", 503}});
    build(fast_options());
    manager->process().adopt_pid(process::PidFd::open(runtime).value(), "supervisor-health");
    for (int i = 0; i < 3; ++i) check();
    EXPECT_EQ(count_of(log_text(), "Supervisor health check missed for a live adopted external runtime; keeping the "
                                   "existing endpoint to avoid a split-brain restart: port=" +
                                       std::to_string(base_port) + ", pid=" + std::to_string(runtime)),
              1);
    EXPECT_EQ(log_text().find("Supervisor restarting agent"), std::string::npos);
    EXPECT_EQ(manager->snapshot().pid, static_cast<std::uint32_t>(runtime));
}

// An agent that is a script serving from a child of its own: the health answer names that child,
// not the managed process. The child stays the source of truth, with a warning at each check.
TEST_F(SupervisorRows, HealthPidOtherThanTheManagedChildIsWarnedAbout) {
    fs::rename(agent_dir / "orvia-agent", agent_dir / "real-agent");
    std::ofstream(agent_dir / "orvia-agent") << "#!/bin/sh\n\"$(dirname \"$0\")/real-agent\"\n";
    fs::permissions(agent_dir / "orvia-agent", fs::perms(0755));
    build(fast_options());
    ASSERT_TRUE(run(manager->start()));
    const auto child = manager->process().managed_child_pid();
    ASSERT_TRUE(child);
    ASSERT_TRUE(wait_until([&] { return !journal_events("listening").empty(); }));
    const int served_by = journal_events("listening").at(0)["pid"];
    ASSERT_NE(served_by, static_cast<int>(*child));
    check();
    check();
    EXPECT_EQ(count_of(log_text(), "Supervisor health PID differs from managed child; keeping managed child as "
                                   "source of truth: child_pid=" + std::to_string(*child) +
                                       ", health_pid=" + std::to_string(served_by) +
                                       ", port=" + std::to_string(base_port)),
              2);
    EXPECT_EQ(manager->process().managed_child_pid(), child);
    EXPECT_EQ(manager->snapshot().pid, child) << "nothing adopted";
    EXPECT_EQ(log_text().find("Supervisor restarting agent"), std::string::npos);
}

}  // namespace
}  // namespace orvia::gateway::testing
