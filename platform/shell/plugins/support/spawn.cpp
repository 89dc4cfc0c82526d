#include "platform/shell/plugins/support/spawn.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>
#include <fmt/format.h>

#include "platform/process/child.hpp"

namespace orvia::shell::stock {
namespace {

using Clock = std::chrono::steady_clock;

// The helpers run_program is running. Never destroyed: the process ends with _exit.
struct Helpers {
    std::mutex mutex;
    std::vector<const process::Child*> running;
    bool ended = false;
};
Helpers& helpers() {
    static Helpers* const all = new Helpers;
    return *all;
}

// A helper's group on the list while it runs. Off the list before its leader is reaped: the
// group id is the leader's PID, which may be reused from then on.
class LiveHelper {
public:
    explicit LiveHelper(const process::Child& child) : m_child(&child) {
        std::lock_guard lock(helpers().mutex);
        if (helpers().ended) static_cast<void>(child.signal_group(SIGKILL));
        helpers().running.push_back(m_child);
    }
    LiveHelper(const LiveHelper&) = delete;
    LiveHelper& operator=(const LiveHelper&) = delete;
    ~LiveHelper() { leave(); }
    void leave() {
        if (!m_child) return;
        std::lock_guard lock(helpers().mutex);
        std::erase(helpers().running, m_child);
        m_child = nullptr;
    }

private:
    const process::Child* m_child;
};

process::Launch launch_of(const std::vector<std::string>& argv) {
    process::Launch launch;
    launch.program = argv.front();
    launch.args.assign(argv.begin() + 1, argv.end());
    launch.search_path = true;
    return launch;
}

}  // namespace

Result<::orvia::process::Child> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("no program given");
    process::Launch launch = launch_of(argv);
    launch.stdin_mode = launch.stdout_mode = launch.stderr_mode = process::Stdio::Null;
    launch.group = process::ProcessGroup::NewSession;
    return process::Child::spawn(launch);
}

Result<ProgramOutput> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    if (argv.empty()) return fail("no program given");
    process::Launch launch = launch_of(argv);
    launch.stdin_mode = launch.stderr_mode = process::Stdio::Null;
    launch.stdout_mode = process::Stdio::Pipe;
    // A group of its own, so that a time-out also ends what the program started.
    launch.group = process::ProcessGroup::NewGroup;
    auto spawned = process::Child::spawn(launch);
    if (!spawned) return fail(fmt::format("Failed to start {}: {}", argv[0], spawned.error().message));
    process::Child child = std::move(spawned).value();
    LiveHelper live(child);
    process::UniqueFd output = child.take_stdout();
    const auto end_group = [&] {
        child.signal_group(SIGKILL);
        live.leave();
        static_cast<void>(child.wait());
    };
    // The end of the output is not the end of the program: it may close its output and go on.
    ProgramOutput result;
    const auto deadline = Clock::now() + timeout;
    bool output_open = true;
    bool exited = false;
    bool timed_out = false;
    while (output_open || !exited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd entries[2];
        nfds_t count = 0;
        if (output_open) entries[count++] = {output.get(), POLLIN, 0};
        const nfds_t child_slot = count;
        if (!exited) entries[count++] = {child.pidfd().fd(), POLLIN, 0};
        const int ready = ::poll(entries, count, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            timed_out = true;  // nothing left to wait with: end it as at the time-out
            break;
        }
        if (ready <= 0) continue;
        if (!exited && entries[child_slot].revents != 0) exited = true;
        if (output_open && entries[0].revents != 0) {
            char buffer[4096];
            const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
            if (got > 0)
                result.out.append(buffer, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                output_open = false;
        }
    }
    if (timed_out) {
        end_group();
        return fail(fmt::format("{} did not finish in time", argv[0]));
    }
    live.leave();
    auto status = child.wait();
    if (!status) return fail(fmt::format("Failed to wait for {}: {}", argv[0], status.error().message));
    result.exit_code = status->code().value_or(-1);
    return result;
}

void end_helpers() noexcept {
    std::lock_guard lock(helpers().mutex);
    helpers().ended = true;
    for (const process::Child* child : helpers().running) static_cast<void>(child->signal_group(SIGKILL));
}

}  // namespace orvia::shell::stock
