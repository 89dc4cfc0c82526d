#pragma once
// The debounced path watcher: watch_path_changes / unwatch_path_changes. One watch per key (the
// normalised path), each with its own inotify instance and thread. The thread gathers changed
// paths until the watch has been quiet for its debounce time, then emits one
// "plugin:misc:watched-path-changed" with the sorted, de-duplicated paths of that window.
//
// Folders are watched with all their real subfolders (new ones are added and scanned as they
// appear); a single file is watched through its parent folder, filtered to its name, so a save
// that renames a new file over it is still seen. Reads (open, access, close without write) are
// not changes: the interface reading a changed file must not set off another event.

#include "platform/base/result.hpp"
#include "platform/shell/app.hpp"
#include "plugins/misc/poisonable_mutex.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::misc {

inline constexpr const char* WATCHED_PATH_CHANGED_EVENT = "plugin:misc:watched-path-changed";

// Unicode white space trimmed; then, when two or more characters remain, every trailing "/"
// and after them every trailing "\" removed ("/" stays, "//" becomes "").
std::string normalize_watch_path(std::string_view path);

// Absent: 800 ms; otherwise at least 100 ms, no upper bound.
std::chrono::milliseconds debounce_for(std::optional<std::uint64_t> debounce_ms);

// Bounds of one watch.
struct WatchLimits {
    std::size_t max_folders = 65536;      // inotify watches of one key
    std::size_t max_batch_paths = 10000;  // paths of one event; past it the key stands for the rest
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
                                                      WatchLimits limits = {});
    ~PathWatcher();
    PathWatcher(const PathWatcher&) = delete;
    PathWatcher& operator=(const PathWatcher&) = delete;

    std::chrono::milliseconds debounce() const;

    struct Impl;

private:
    explicit PathWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The text for an inotify call that failed with `errnum`, naming the kernel limit that
// EMFILE (instances) or ENOSPC (watches) stand for.
std::string inotify_error_text(int errnum, bool creating_instance);

// The running watches by key.
struct WatchState {
    PoisonableMutex mutex;
    std::map<std::string, std::unique_ptr<PathWatcher>> watches;
    std::size_t max_watches = 64;  // keys at once; each holds an inotify instance and a thread
    WatchLimits limits;
};

shell::CommandTable watcher_commands();

}  // namespace orvia::misc
