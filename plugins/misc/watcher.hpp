#pragma once
// The debounced path watcher: watch_path_changes / unwatch_path_changes. One watch per key (the
// normalised path), each with its own inotify instance (platform/fswatch) and thread. The thread
// gathers changed paths until the watch has been quiet for its debounce time, then emits one
// "plugin:misc:watched-path-changed" with the sorted, de-duplicated paths of that window.
//
// What is watched, and how the kernel's limits bound it, is platform/fswatch's: folders with all
// their real subfolders, a single file through its parent folder, a link to a file as the link
// and the file it names; reads are not changes. Its warnings are logged here.

#include "platform/base/result.hpp"
#include "platform/fswatch/watch.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/command_set.hpp"
#include "plugins/misc/poisonable_mutex.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::misc {

// Unicode white space trimmed; then, when two or more characters remain, every trailing "/"
// and after them every trailing "\" removed ("/" stays, "//" becomes "").
std::string normalize_watch_path(std::string_view path);

// Absent: 800 ms; otherwise at least 100 ms, no upper bound.
std::chrono::milliseconds debounce_for(std::optional<std::uint64_t> debounce_ms);

// Bounds of one watch: the tree's (max_folders), and the debounce's.
struct WatchLimits : fswatch::WatchLimits {
    std::size_t max_batch_paths = 10000;  // paths of one event; past it the key stands for the rest
};

// The time a watch's debounce runs on: the steady clock, or, for tests, a clock that moves only
// when told to. A watch on a manual clock waits for it to move instead of for a time-out, and
// reads the time once each time it wakes, after it took in what the kernel queued.
class WatchClock {
public:
    using Clock = std::chrono::steady_clock;

    WatchClock() = default;  // the steady clock
    static std::shared_ptr<WatchClock> manual(Clock::time_point start = Clock::time_point(std::chrono::hours(1)));

    Clock::time_point now();
    bool is_manual() const { return m_manual; }

    // Manual clocks only: moves the time on and wakes every watch on this clock.
    void advance(Clock::duration by);
    // Manual clocks only: waits until a watch has read the time since the last advance (false
    // after `timeout`). Three rounds of advance(0) and this tell a test that a watch has taken
    // in every change made before and finished what it does at the current time.
    bool wait_seen(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // A watch's wake-up descriptor (an eventfd), written to when the clock moves.
    void attach(int wake_fd);
    void detach(int wake_fd);

private:
    bool m_manual = false;
    std::mutex m_mutex;
    std::condition_variable m_seen;
    Clock::time_point m_now;
    std::uint64_t m_reads = 0;
    std::uint64_t m_reads_at_move = 0;
    std::vector<int> m_wake_fds;
};

// Trailing-edge debounce as pure logic: each addition restarts the quiet period.
class Debouncer {
public:
    using Clock = std::chrono::steady_clock;

    Debouncer(std::string key, std::chrono::milliseconds window, std::size_t max_paths = 10000);

    // An event without a path adds the key.
    void add(const std::vector<std::string>& paths, Clock::time_point now);
    std::optional<Clock::time_point> deadline() const { return m_deadline; }
    // The batch, once the deadline has passed.
    std::optional<std::vector<std::string>> take_due(Clock::time_point now);
    std::chrono::milliseconds window() const { return m_window; }

private:
    std::string m_key;
    std::chrono::milliseconds m_window;
    std::size_t m_max_paths;
    std::set<std::string> m_pending;
    std::optional<Clock::time_point> m_deadline;
};

// One running watch: an inotify instance and its thread. Dropping it stops the thread;
// changes still pending are discarded.
class PathWatcher {
public:
    using Emit = std::function<void(const std::string& key, std::vector<std::string> changed_paths)>;

    // The error text is the one of "Failed to watch path {}: {}".
    static Result<std::unique_ptr<PathWatcher>> start(std::string key, bool recursive,
                                                      std::chrono::milliseconds debounce, Emit emit,
                                                      WatchLimits limits = {},
                                                      std::shared_ptr<WatchClock> clock = nullptr);
    // Joins the thread, which may be inside an emit: never under a lock an emit could need.
    ~PathWatcher();
    // Tells the thread to end at once, without waiting for it; nothing pending is emitted.
    void request_stop() noexcept;
    PathWatcher(const PathWatcher&) = delete;
    PathWatcher& operator=(const PathWatcher&) = delete;

    std::chrono::milliseconds debounce() const;

    struct Impl;

private:
    explicit PathWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The running watches by key. Each holds an inotify instance and a thread; how many can run
// is the kernel's fs.inotify.max_user_instances.
struct WatchState {
    PoisonableMutex mutex;
    std::map<std::string, std::unique_ptr<PathWatcher>> watches;
    WatchLimits limits;
    std::shared_ptr<WatchClock> clock;  // of new watches; none: the steady clock
};

struct WatchArgs {
    std::string path;
    std::optional<std::uint64_t> debounce_ms;
};
ORVIA_JSON_RECORD(WatchArgs, path, debounce_ms)

struct UnwatchArgs {
    std::string path;
};
ORVIA_JSON_RECORD(UnwatchArgs, path)

// The payload of "plugin:misc:watched-path-changed".
struct WatchedPathChanged {
    std::string watched_path;                // the watch's key
    std::vector<std::string> changed_paths;  // sorted, each once
};
ORVIA_JSON_RECORD_AS_DECLARED(WatchedPathChanged, watched_path, changed_paths)

// The command bodies (commands.cpp declares them).
namespace commands {
shell::asio::awaitable<Result<void>> watch_path_changes(shell::AppHandle app, WatchArgs args);
shell::asio::awaitable<Result<void>> unwatch_path_changes(shell::AppHandle app, UnwatchArgs args);
}  // namespace commands

}  // namespace orvia::misc
