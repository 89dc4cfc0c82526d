/*
 * Runs one thread per watched path that gathers changes, waits until the path has been quiet for
 * its window and then hands the sorted batch to the application. The watch command normalises the
 * path, opens the watch on the blocking pool and stores it in WatchState; from then on run() loops
 * over poll, the kernel's queue, the Debouncer and the emit callback. Once started, that thread
 * alone changes the Debouncer, which therefore has no lock. A stop is a flag plus an eventfd
 * write, and the commands join threads outside the state's lock.
 */
#include "plugins/misc/watcher.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/json/args.hpp"
#include "platform/text/io_error.hpp"
#include "platform/text/unicode_space.hpp"
#include "platform/text/utf8.hpp"
#include "plugins/misc/commands.hpp"
#include "plugins/misc/lib.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

namespace orvia::misc {

namespace {

constexpr const char* LOG_TARGET = "misc::watcher";

// Counts characters, not bytes: a lone "é" is two bytes but one character, so normalize_watch_path
// returns it as it is.
std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += text::next_utf8(text, at).length) ++count;
    return count;
}

}  // namespace

// Both commands pass through here, so a watch is found again under the key it was stored with. The
// loops run in a fixed order: "x\/" shrinks to "x", while "x/\" loses only the backslash and stays
// "x/".
std::string normalize_watch_path(std::string_view path) {
    std::string_view trimmed = text::trim_unicode(path);
    if (count_chars(trimmed) < 2) return std::string(trimmed);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    while (!trimmed.empty() && trimmed.back() == '\\') trimmed.remove_suffix(1);
    return std::string(trimmed);
}

std::chrono::milliseconds debounce_for(std::optional<std::uint64_t> debounce_ms) {
    if (!debounce_ms) return std::chrono::milliseconds(800);
    // Capped before the cast: a value above the signed maximum would turn negative and then be
    // raised to 100 ms instead of giving the longest window.
    constexpr auto most = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    const auto value = std::min(*debounce_ms, most);
    return std::max(std::chrono::milliseconds(static_cast<std::int64_t>(value)), std::chrono::milliseconds(100));
}

// ---- Debouncer ----

Debouncer::Debouncer(std::string key, std::chrono::milliseconds window, std::size_t max_paths)
    : m_key(std::move(key)), m_window(window), m_max_paths(max_paths) {}

// Restarts the window even when all the paths are already pending. With a limit of 2 and a and b
// pending, c is replaced by the key, which makes three entries; a further d changes nothing. A
// batch therefore holds at most one entry more than the limit.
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

// A batch is due from the deadline itself on. The set supplies the order and the uniqueness, and
// clearing the deadline lets poll_timeout wait without limit until the next change.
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
    // If five reads had been counted at the move, wait_seen returns at the sixth; a read from
    // before the move cannot satisfy it.
    m_reads_at_move = m_reads;
    const std::uint64_t one = 1;
    // Written under the lock, so detach cannot return while its descriptor is in use here. A
    // failed write is ignored: a full eventfd counter is readable anyway and wakes the thread.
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

struct PathWatcher::Impl {
    // Must stay declared before debouncer, whose initialiser reads it: members are built in
    // declaration order.
    std::string key;
    bool recursive = false;
    WatchLimits limits;
    Emit emit;
    Debouncer debouncer;
    std::shared_ptr<WatchClock> clock;
    std::optional<fswatch::Watch> watch;
    int wake = -1;  // eventfd: stop requests and a manual clock's moves
    std::atomic<bool> stopping{false};
    std::thread thread;

    Impl(std::string watched, bool whole_tree, std::chrono::milliseconds debounce, Emit sink, WatchLimits bounds,
         std::shared_ptr<WatchClock> time)
        : key(std::move(watched)), recursive(whole_tree), limits(bounds), emit(std::move(sink)),
          debouncer(key, debounce, bounds.max_batch_paths),
          clock(time ? std::move(time) : std::make_shared<WatchClock>()) {}

    // The order is fixed: the thread polls wake, so it ends before the close, and the clock
    // forgets the descriptor first, or a later advance could write to a reused number. This also
    // cleans up after a failed open, when no thread runs and wake may still be -1.
    ~Impl() {
        request_stop();
        if (thread.joinable()) thread.join();
        if (wake >= 0) clock->detach(wake);
        if (wake >= 0) ::close(wake);
    }

    void request_stop() noexcept {
        // Raised before the write, so that a thread woken by it finds the flag set.
        stopping.store(true, std::memory_order_release);
        const std::uint64_t one = 1;
        if (wake >= 0) [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
    }

    // Runs before the thread exists, so watch and wake are set without a lock. An early return
    // leaves whatever was opened to the destructor.
    Result<void> open() {
        const auto scope = recursive ? fswatch::Scope::Tree : fswatch::Scope::File;
        auto warn = [](const std::string& warning) { ORVIA_WARN(LOG_TARGET, "{}", warning); };
        watch = ORVIA_TRY(fswatch::Watch::create(key, scope, limits, warn));
        wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0) return fail(text::io_error_text(errno));
        clock->attach(wake);
        return watch->begin();
    }

    int poll_timeout() {
        auto deadline = debouncer.deadline();
        if (!deadline || clock->is_manual()) return -1;  // a manual clock wakes the watch itself
        const auto left = *deadline - clock->now();
        // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until
        // the deadline. A wait beyond INT_MAX is cut short, and the next pass works out the rest.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{wake, POLLIN, 0}, {watch->fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, poll_timeout());
            // A wait broken by a signal goes on as an ordinary wake-up; any other failure ends
            // this thread.
            if (ready < 0 && errno != EINTR) {
                ORVIA_WARN(LOG_TARGET, "File watch callback failed for {}: {}", key, text::io_error_text(errno));
                return;
            }
            // One read resets the counter however many writes it gathered. Left unread, it would
            // make every following poll return at once.
            if (fds[0].revents) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wake, &count, sizeof count);
            }
            if (stopping.load(std::memory_order_acquire)) return;  // what is pending is dropped
            // What the kernel queued first, then the time: a change is never stamped with a
            // time before it was made, so a window never closes early.
            fswatch::Changes changes;
            // Tried on every wake-up, not only when the watch's descriptor was reported, since a
            // time-out can coincide with fresh changes. After a failure the loop goes on with
            // whatever was gathered.
            if (auto read = watch->read(changes); !read)
                ORVIA_WARN(LOG_TARGET, "File watch callback failed for {}: {}", key, read.error().message);
            const auto now = clock->now();
            std::vector<std::string>& changed = changes.paths;
            if (changes.whole) changed.push_back(key);
            if (!changed.empty()) {
                for (auto& path : changed) path = text::to_utf8_lossy(path);
                debouncer.add(changed, now);
            }
            // Uses the same time as the addition above: a pass that took in changes has just moved
            // the deadline on by the window, so the older paths wait and leave together with the
            // new ones.
            if (auto batch = debouncer.take_due(now)) {
                // Looked at again because a stop may have come during the read; one that comes
                // after this line no longer holds the batch back.
                if (stopping.load(std::memory_order_acquire)) return;
                emit(key, std::move(*batch));
            }
        }
    }
};

PathWatcher::PathWatcher(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
PathWatcher::~PathWatcher() = default;

void PathWatcher::request_stop() noexcept { m_impl->request_stop(); }

std::chrono::milliseconds PathWatcher::debounce() const { return m_impl->debouncer.window(); }

Result<std::unique_ptr<PathWatcher>> PathWatcher::start(std::string key, bool recursive,
                                                        std::chrono::milliseconds debounce, Emit emit,
                                                        WatchLimits limits, std::shared_ptr<WatchClock> clock) {
    auto impl =
        std::make_unique<Impl>(std::move(key), recursive, debounce, std::move(emit), limits, std::move(clock));
    // Opened on the caller's thread, so a failure is returned as this call's error and no thread
    // is started.
    ORVIA_TRY(impl->open());
    // The thread keeps a plain pointer: Impl stays at its heap address while its owner moves, and
    // its destructor joins the thread.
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
    return [weak = app.weak()](const std::string& key, std::vector<std::string> changed) {
        auto alive = weak.lock();
        if (!alive) return;
        // A batch that cannot be sent is logged and lost; the Debouncer has already let go of it.
        if (auto sent = alive->emit(events().watched_path_changed, WatchedPathChanged{key, std::move(changed)}); !sent)
            ORVIA_WARN(LOG_TARGET, "Failed to emit watched-path-changed event for {}: {}", key, sent.error().message);
    };
}

// Joining a watch's thread waits for an emit it may be in: on the blocking pool, never on a
// runtime worker and never under the watch state's lock.
asio::awaitable<void> stop_watch(std::unique_ptr<PathWatcher> watcher) {
    // unwatch_path_changes has already asked for this; asking twice only sets the flag and wakes
    // the thread again.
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
    // stat would stop at an embedded NUL and test a shorter path than the key names.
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
        // A second request for a watched path succeeds and changes nothing: the running watch
        // keeps its debounce time, whatever this call asked for.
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
    // Usually null, since the map had no watch under the key. Otherwise it is the earlier watch
    // that was replaced or, with a poisoned lock, the new one that could not be stored.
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
    // An empty path, like one that is not watched, counts as success.
    if (key.empty()) co_return Result<void>{};
    auto& state = app.state<WatchState>();
    std::unique_ptr<PathWatcher> removed;
    {
        PoisonGuard guard(state.mutex);
        if (guard.poisoned()) co_return fail(LOCK_FAILED);
        // Moved out of the map so that the wait for its thread happens after the lock is released.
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
