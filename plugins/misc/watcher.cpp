#include "plugins/misc/watcher.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/json/args.hpp"
#include "platform/text/io_error.hpp"
#include "platform/text/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unordered_map>

namespace orvia::misc {

namespace {

constexpr const char* LOG_TARGET = "misc::watcher";
constexpr std::uint32_t CHANGE_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0, end = 0, at = 0;
    bool seen = false;
    while (at < text.size()) {
        auto step = text::next_utf8(text, at);
        const bool space = step.valid && is_unicode_space(step.code_point);
        if (!space) {
            if (!seen) begin = at;
            seen = true;
            end = at + step.length;
        }
        at += step.length;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += text::next_utf8(text, at).length) ++count;
    return count;
}

std::string read_limit(const char* file) {
    std::ifstream in(file);
    std::string value;
    if (!(in >> value)) return "unknown";
    return value;
}

// key joined with a path relative to it.
std::string join(const std::string& key, std::string_view relative) {
    if (relative.empty()) return key;
    if (!key.empty() && key.back() == '/') return key + std::string(relative);
    return key + "/" + std::string(relative);
}

std::string join_relative(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    return std::string(folder) + "/" + std::string(name);
}

}  // namespace

std::string normalize_watch_path(std::string_view path) {
    std::string_view trimmed = trim_unicode_space(path);
    if (count_chars(trimmed) < 2) return std::string(trimmed);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    while (!trimmed.empty() && trimmed.back() == '\\') trimmed.remove_suffix(1);
    return std::string(trimmed);
}

std::chrono::milliseconds debounce_for(std::optional<std::uint64_t> debounce_ms) {
    if (!debounce_ms) return std::chrono::milliseconds(800);
    constexpr auto most = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    const auto value = std::min(*debounce_ms, most);
    return std::max(std::chrono::milliseconds(static_cast<std::int64_t>(value)), std::chrono::milliseconds(100));
}

std::string inotify_error_text(int errnum, bool creating_instance) {
    std::string text = text::io_error_text(errnum);
    if (creating_instance && errnum == EMFILE) {
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
            std::size_t open = 0;
            std::error_code ignored;
            for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ignored);
                 it != std::filesystem::directory_iterator(); it.increment(ignored))
                ++open;
            if (open + 2 >= files.rlim_cur)
                return text + "; the process's open-file limit (RLIMIT_NOFILE " + std::to_string(files.rlim_cur) +
                       ") is reached";
        }
        return text + "; the inotify instance limit (fs.inotify.max_user_instances " +
               read_limit("/proc/sys/fs/inotify/max_user_instances") + ") is reached";
    }
    if (!creating_instance && errnum == ENOSPC)
        return text + "; the inotify watch limit (fs.inotify.max_user_watches " +
               read_limit("/proc/sys/fs/inotify/max_user_watches") + ") is reached";
    return text;
}

// ---- Debouncer ----

Debouncer::Debouncer(std::string key, std::chrono::milliseconds window, std::size_t max_paths)
    : m_key(std::move(key)), m_window(window), m_max_paths(max_paths) {}

void Debouncer::add(const std::vector<std::string>& paths, Clock::time_point now) {
    if (paths.empty()) m_pending.insert(m_key);
    for (const auto& path : paths) {
        if (m_pending.size() >= m_max_paths && !m_pending.contains(path)) {
            m_pending.insert(m_key);  // the key stands for whatever did not fit
            continue;
        }
        m_pending.insert(path);
    }
    // Saturating: a window of years must not overflow the clock.
    // Compared in milliseconds: the window in the clock's nanoseconds could overflow itself.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    m_deadline = m_window >= room ? Clock::time_point::max() : now + m_window;
}

std::optional<std::vector<std::string>> Debouncer::take_due(Clock::time_point now) {
    if (!m_deadline || now < *m_deadline) return std::nullopt;
    std::vector<std::string> batch(m_pending.begin(), m_pending.end());
    m_pending.clear();
    m_deadline.reset();
    return batch;
}

// ---- WatchClock ----

std::shared_ptr<WatchClock> WatchClock::manual(Clock::time_point start) {
    auto clock = std::make_shared<WatchClock>();
    clock->m_manual = true;
    clock->m_now = start;
    return clock;
}

WatchClock::Clock::time_point WatchClock::now() {
    if (!m_manual) return Clock::now();
    std::lock_guard lock(m_mutex);
    ++m_reads;
    m_seen.notify_all();
    return m_now;
}

void WatchClock::advance(Clock::duration by) {
    std::lock_guard lock(m_mutex);
    m_now += by;
    m_reads_at_move = m_reads;
    const std::uint64_t one = 1;
    for (int fd : m_wake_fds) [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

bool WatchClock::wait_seen(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_seen.wait_for(lock, timeout, [&] { return m_reads > m_reads_at_move; });
}

void WatchClock::attach(int wake_fd) {
    std::lock_guard lock(m_mutex);
    m_wake_fds.push_back(wake_fd);
}

void WatchClock::detach(int wake_fd) {
    std::lock_guard lock(m_mutex);
    std::erase(m_wake_fds, wake_fd);
}

// ---- PathWatcher ----

namespace {

// The kernel said no (its watch limit, its memory, a permission), as against a folder that is gone.
bool is_refusal(int errnum) { return errnum == ENOSPC || errnum == ENOMEM || errnum == EACCES; }

}  // namespace

struct PathWatcher::Impl {
    std::string key;
    bool recursive = false;
    WatchLimits limits;
    Emit emit;
    Debouncer debouncer;
    std::shared_ptr<WatchClock> clock;
    int inotify = -1;
    int wake = -1;  // eventfd: stop requests and a manual clock's moves
    std::atomic<bool> stopping{false};
    // wd -> folder relative to the key ("" is the key's own folder).
    std::unordered_map<int, std::string> folders;
    // For a file watch: wd of a parent folder -> the names filtered on in it (the file, and
    // for a link also the file it names).
    std::unordered_map<int, std::set<std::string>> file_names;
    std::thread thread;

    Impl(std::string watched, bool whole_tree, std::chrono::milliseconds debounce, Emit sink, WatchLimits bounds,
         std::shared_ptr<WatchClock> time)
        : key(std::move(watched)), recursive(whole_tree), limits(bounds), emit(std::move(sink)),
          debouncer(key, debounce, bounds.max_batch_paths),
          clock(time ? std::move(time) : std::make_shared<WatchClock>()) {}

    ~Impl() {
        request_stop();
        if (thread.joinable()) thread.join();
        if (wake >= 0) clock->detach(wake);
        if (inotify >= 0) ::close(inotify);
        if (wake >= 0) ::close(wake);
    }

    void request_stop() noexcept {
        stopping.store(true, std::memory_order_release);
        const std::uint64_t one = 1;
        if (wake >= 0) [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
    }

    // A watch on one folder below the key, or the errno that refused it.
    int watch_folder(const std::string& relative, bool is_root) {
        if (folders.size() >= limits.max_folders) return ENOSPC;
        const std::string path = join(key, relative);
        // Below the root, links are not followed: a link to a folder is an entry, not a subtree.
        const std::uint32_t mask = CHANGE_MASK | IN_ONLYDIR | IN_EXCL_UNLINK | (is_root ? 0u : IN_DONT_FOLLOW);
        const int wd = ::inotify_add_watch(inotify, path.c_str(), mask);
        if (wd < 0) return errno;
        folders[wd] = relative;
        return 0;
    }

    // Watches `relative` and every real subfolder; `found` collects what was already there
    // (for folders that appeared after the watch began). Folders that vanish meanwhile are
    // skipped; folders the kernel refuses are counted and told in one WARN. Fails only when
    // the key's own folder is refused.
    Result<void> watch_tree(const std::string& relative, bool is_root, std::vector<std::string>* found) {
        std::deque<std::string> queue{relative};
        bool first = true;
        std::size_t refused = 0;
        int refusal = 0;
        while (!queue.empty()) {
            std::string folder = std::move(queue.front());
            queue.pop_front();
            const bool root = is_root && first;
            first = false;
            if (const int error = watch_folder(folder, root); error != 0) {
                if (root) return fail(inotify_error_text(error, false));
                if (!is_refusal(error)) continue;  // gone, or not a folder any more
                // Its subfolders are not covered either: still walked, to be counted (and
                // watched, should the kernel take them).
                if (refused++ == 0) refusal = error;
            }
            DIR* dir = ::opendir(join(key, folder).c_str());
            if (!dir) continue;
            while (dirent* entry = ::readdir(dir)) {
                std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                std::string child = join_relative(folder, name);
                if (found) found->push_back(join(key, child));
                bool is_dir = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st{};
                    is_dir = ::lstat(join(key, child).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                }
                if (is_dir) queue.push_back(std::move(child));
            }
            ::closedir(dir);
        }
        if (refused > 0)
            ORVIA_WARN(LOG_TARGET, "Watch of {} does not cover {} folder{}: {}", key, refused, refused == 1 ? "" : "s",
                       inotify_error_text(refusal, false));
        return {};
    }

    // A file through its parent folder, filtered to its name.
    Result<void> watch_file(const std::filesystem::path& file) {
        std::string parent = file.parent_path().string();
        if (parent.empty()) parent = ".";
        const int wd = ::inotify_add_watch(inotify, parent.c_str(), CHANGE_MASK | IN_ONLYDIR | IN_EXCL_UNLINK);
        if (wd < 0) return fail(inotify_error_text(errno, false));
        file_names[wd].insert(file.filename().string());
        return {};
    }

    Result<void> open() {
        inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify < 0) return fail(inotify_error_text(errno, true));
        wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0) return fail(text::io_error_text(errno));
        clock->attach(wake);
        if (recursive) return watch_tree("", true, nullptr);
        ORVIA_TRY(watch_file(key));
        // A link's own folder sees the link replaced; writes to the file it names happen in
        // the target's folder.
        struct stat st{};
        if (::lstat(key.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::error_code error;
            const auto target = std::filesystem::canonical(key, error);
            if (error) return fail(text::io_error_text(error.value()));
            ORVIA_TRY(watch_file(target));
        }
        return {};
    }

    void forget_subtree(const std::string& relative) {
        for (auto it = folders.begin(); it != folders.end();) {
            const std::string& folder = it->second;
            if (folder == relative || (folder.size() > relative.size() && folder.starts_with(relative) &&
                                       folder[relative.size()] == '/')) {
                ::inotify_rm_watch(inotify, it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    // One inotify record into changed paths (none: the key).
    void translate(const inotify_event& event, std::vector<std::string>& changed, bool& whole) {
        if (event.mask & IN_Q_OVERFLOW) {
            whole = true;
            return;
        }
        const std::string_view name = event.len ? std::string_view(event.name) : std::string_view();
        if (!recursive) {
            auto names = file_names.find(event.wd);
            if (names == file_names.end()) return;
            if (event.mask & IN_IGNORED) file_names.erase(names);
            else if (!name.empty() && names->second.contains(std::string(name))) changed.push_back(key);
            return;
        }
        auto folder = folders.find(event.wd);
        if (folder == folders.end()) return;
        if (event.mask & IN_IGNORED) {
            folders.erase(folder);
            return;
        }
        if (name.empty()) {  // the folder itself went away or moved
            if (folder->second.empty()) whole = true;
            return;
        }
        const std::string relative = join_relative(folder->second, name);
        changed.push_back(join(key, relative));
        if (!(event.mask & IN_ISDIR)) return;
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            // Entries made before the new folder's watch existed are reported as found.
            static_cast<void>(watch_tree(relative, false, &changed));
        } else if (event.mask & IN_MOVED_FROM) {
            forget_subtree(relative);
        }
    }

    void drain(std::vector<std::string>& changed, bool& whole) {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(inotify, buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                if (got < 0 && errno != EAGAIN)
                    ORVIA_WARN(LOG_TARGET, "File watch callback failed for {}: {}", key, text::io_error_text(errno));
                return;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                translate(*event, changed, whole);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int poll_timeout() {
        auto deadline = debouncer.deadline();
        if (!deadline || clock->is_manual()) return -1;  // a manual clock wakes the watch itself
        const auto left = *deadline - clock->now();
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{wake, POLLIN, 0}, {inotify, POLLIN, 0}};
            const int ready = ::poll(fds, 2, poll_timeout());
            if (ready < 0 && errno != EINTR) {
                ORVIA_WARN(LOG_TARGET, "File watch callback failed for {}: {}", key, text::io_error_text(errno));
                return;
            }
            if (fds[0].revents) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wake, &count, sizeof count);
            }
            if (stopping.load(std::memory_order_acquire)) return;  // what is pending is dropped
            // What the kernel queued first, then the time: a change is never stamped with a
            // time before it was made, so a window never closes early.
            std::vector<std::string> changed;
            bool whole = false;
            drain(changed, whole);
            const auto now = clock->now();
            if (whole) changed.push_back(key);
            if (!changed.empty()) {
                for (auto& path : changed) path = text::to_utf8_lossy(path);
                debouncer.add(changed, now);
            }
            if (auto batch = debouncer.take_due(now)) {
                if (stopping.load(std::memory_order_acquire)) return;
                emit(key, std::move(*batch));
            }
        }
    }
};

PathWatcher::PathWatcher(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
PathWatcher::~PathWatcher() = default;

void PathWatcher::request_stop() noexcept { m_impl->request_stop(); }

std::chrono::milliseconds PathWatcher::debounce() const { return m_impl->debouncer.window(); }

Result<std::unique_ptr<PathWatcher>> PathWatcher::start(std::string key, bool recursive,
                                                        std::chrono::milliseconds debounce, Emit emit,
                                                        WatchLimits limits, std::shared_ptr<WatchClock> clock) {
    auto impl =
        std::make_unique<Impl>(std::move(key), recursive, debounce, std::move(emit), limits, std::move(clock));
    ORVIA_TRY(impl->open());
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<PathWatcher>(new PathWatcher(std::move(impl)));
}

// ---- commands ----

namespace {

using shell::AppHandle;
using shell::CommandCall;
using shell::JsonValue;
namespace asio = shell::asio;

constexpr const char* LOCK_FAILED = "Failed to lock watch state";

PathWatcher::Emit emitter(const AppHandle& app) {
    // Weak: the application owns the watch state, which owns this callback.
    std::weak_ptr<shell::detail::AppCore> core = app.core();
    return [core](const std::string& key, std::vector<std::string> changed) {
        auto alive = core.lock();
        if (!alive) return;
        JsonValue payload = json::write_value(WatchedPathChanged{key, std::move(changed)});
        if (auto sent = AppHandle(alive).emit(WATCHED_PATH_CHANGED_EVENT, std::move(payload)); !sent)
            ORVIA_WARN(LOG_TARGET, "Failed to emit watched-path-changed event for {}: {}", key, sent.error().message);
    };
}

// Joining a watch's thread waits for an emit it may be in: on the blocking pool, never on a
// runtime worker and never under the watch state's lock.
asio::awaitable<void> stop_watch(std::unique_ptr<PathWatcher> watcher) {
    if (watcher) watcher->request_stop();
    auto join = [stopped = std::move(watcher)]() mutable { stopped.reset(); };
    return shell::spawn_blocking(std::move(join));
}

}  // namespace

namespace commands {

asio::awaitable<Result<void>> watch_path_changes(AppHandle app, WatchArgs args) {
    std::string key = normalize_watch_path(args.path);
    if (key.empty()) co_return fail("Watch path cannot be empty");
    struct stat st{};
    if (key.find('\0') != std::string::npos || ::stat(key.c_str(), &st) != 0)
        co_return fail("Watch path does not exist: " + key);
    const bool recursive = S_ISDIR(st.st_mode);
    const auto debounce = debounce_for(args.debounce_ms);

    auto& state = app.state<WatchState>();
    WatchLimits limits;
    std::shared_ptr<WatchClock> clock;
    {
        PoisonGuard guard(state.mutex);
        if (guard.poisoned()) co_return fail(LOCK_FAILED);
        if (state.watches.contains(key)) co_return Result<void>{};
        limits = state.limits;
        clock = state.clock;
    }
    // Watching a tree walks it: on the blocking pool.
    auto begin = [key, recursive, debounce, emit = emitter(app), limits, clock] {
        return PathWatcher::start(key, recursive, debounce, emit, limits, clock);
    };
    auto started = co_await shell::spawn_blocking(std::move(begin));
    if (!started) co_return fail("Failed to watch path " + key + ": " + started.error().message);

    std::unique_ptr<PathWatcher> watcher = std::move(started).value();
    bool poisoned = false;
    {
        PoisonGuard guard(state.mutex);
        poisoned = guard.poisoned();
        // A watch that lost the race between the two look-ups is the one that goes.
        if (!poisoned) watcher = std::exchange(state.watches[key], std::move(watcher));
    }
    if (watcher) {
        // Nobody waits for this one's end.
        watcher->request_stop();
        shell::async_runtime().submit_blocking([stopped = std::move(watcher)]() mutable { stopped.reset(); });
    }
    if (poisoned) co_return fail(LOCK_FAILED);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> unwatch_path_changes(AppHandle app, UnwatchArgs args) {
    std::string key = normalize_watch_path(args.path);
    if (key.empty()) co_return Result<void>{};
    auto& state = app.state<WatchState>();
    std::unique_ptr<PathWatcher> removed;
    {
        PoisonGuard guard(state.mutex);
        if (guard.poisoned()) co_return fail(LOCK_FAILED);
        if (auto found = state.watches.find(key); found != state.watches.end()) {
            removed = std::move(found->second);
            state.watches.erase(found);
            // Only signalled here: its pending changes are dropped, its thread ends on its own.
            removed->request_stop();
        }
    }
    // The answer comes once the thread has ended.
    if (removed) co_await stop_watch(std::move(removed));
    co_return Result<void>{};
}

}  // namespace commands

}  // namespace orvia::misc
