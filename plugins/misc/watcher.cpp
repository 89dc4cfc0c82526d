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

struct WatchArgs {
    std::string path;
    std::optional<std::uint64_t> debounce_ms;
};
ORVIA_JSON_RECORD(WatchArgs, path, debounce_ms)

struct UnwatchArgs {
    std::string path;
};
ORVIA_JSON_RECORD(UnwatchArgs, path)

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

// ---- PathWatcher ----

struct PathWatcher::Impl {
    std::string key;
    bool recursive = false;
    WatchLimits limits;
    Emit emit;
    Debouncer debouncer;
    int inotify = -1;
    int stop = -1;
    // wd -> folder relative to the key ("" is the key's own folder, or the file's parent).
    std::unordered_map<int, std::string> folders;
    std::string file_name;  // for a single-file watch: the name filtered on in its parent
    bool folder_limit_warned = false;
    std::thread thread;

    Impl(std::string watched, bool whole_tree, std::chrono::milliseconds debounce, Emit sink, WatchLimits bounds)
        : key(std::move(watched)), recursive(whole_tree), limits(bounds), emit(std::move(sink)),
          debouncer(key, debounce, bounds.max_batch_paths) {}

    ~Impl() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(stop, &one, sizeof one);
            thread.join();
        }
        if (inotify >= 0) ::close(inotify);
        if (stop >= 0) ::close(stop);
    }

    // Adds a watch on a folder below the key; false with errno when inotify refused.
    Result<void> watch_folder(const std::string& relative, bool is_root) {
        if (folders.size() >= limits.max_folders)
            return fail("more than " + std::to_string(limits.max_folders) + " folders under one watch");
        const std::string path = join(key, relative);
        // Below the root, links are not followed: a link to a folder is an entry, not a subtree.
        const std::uint32_t mask = CHANGE_MASK | IN_ONLYDIR | IN_EXCL_UNLINK | (is_root ? 0u : IN_DONT_FOLLOW);
        const int wd = ::inotify_add_watch(inotify, path.c_str(), mask);
        if (wd < 0) return fail(inotify_error_text(errno, false));
        folders[wd] = relative;
        return {};
    }

    // Watches `relative` and every real subfolder; `found` collects what was already there
    // (for folders that appeared after the watch began). Folders that vanish meanwhile are
    // skipped.
    Result<void> watch_tree(const std::string& relative, bool is_root, std::vector<std::string>* found) {
        std::deque<std::string> queue{relative};
        bool first = true;
        while (!queue.empty()) {
            std::string folder = std::move(queue.front());
            queue.pop_front();
            auto added = watch_folder(folder, is_root && first);
            first = false;
            if (!added) {
                if (is_root && folder == relative) return added;
                if (folders.size() >= limits.max_folders) return added;
                continue;  // gone, or not a folder any more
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
        return {};
    }

    Result<void> open() {
        inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify < 0) return fail(inotify_error_text(errno, true));
        stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (stop < 0) return fail(text::io_error_text(errno));
        if (recursive) return watch_tree("", true, nullptr);
        // A file: its parent folder, filtered to its name.
        const std::filesystem::path file(key);
        file_name = file.filename().string();
        std::string parent = file.parent_path().string();
        if (parent.empty()) parent = ".";
        const int wd = ::inotify_add_watch(inotify, parent.c_str(), CHANGE_MASK | IN_ONLYDIR | IN_EXCL_UNLINK);
        if (wd < 0) return fail(inotify_error_text(errno, false));
        folders[wd] = "";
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
        auto folder = folders.find(event.wd);
        if (folder == folders.end()) return;
        if (event.mask & IN_IGNORED) {
            folders.erase(folder);
            return;
        }
        const std::string_view name = event.len ? std::string_view(event.name) : std::string_view();
        if (!recursive) {
            if (name == file_name) changed.push_back(key);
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
            auto added = watch_tree(relative, false, &changed);
            if (!added && !folder_limit_warned) {
                folder_limit_warned = true;
                ORVIA_WARN(LOG_TARGET, "File watch callback failed for {}: {}", key, added.error().message);
            }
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

    void run() {
        for (;;) {
            int timeout = -1;
            if (auto deadline = debouncer.deadline()) {
                const auto left = *deadline - Debouncer::Clock::now();
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                timeout = ms <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
            }
            pollfd fds[2] = {{stop, POLLIN, 0}, {inotify, POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR) {
                ORVIA_WARN(LOG_TARGET, "File watch callback failed for {}: {}", key, text::io_error_text(errno));
                return;
            }
            if (fds[0].revents) return;  // stopped: what is pending is dropped
            if (fds[1].revents & POLLIN) {
                std::vector<std::string> changed;
                bool whole = false;
                drain(changed, whole);
                if (whole) changed.push_back(key);
                if (!changed.empty()) {
                    for (auto& path : changed) path = text::to_utf8_lossy(path);
                    debouncer.add(changed, Debouncer::Clock::now());
                }
            }
            if (auto batch = debouncer.take_due(Debouncer::Clock::now())) emit(key, std::move(*batch));
        }
    }
};

PathWatcher::PathWatcher(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
PathWatcher::~PathWatcher() = default;

std::chrono::milliseconds PathWatcher::debounce() const { return m_impl->debouncer.window(); }

Result<std::unique_ptr<PathWatcher>> PathWatcher::start(std::string key, bool recursive,
                                                        std::chrono::milliseconds debounce, Emit emit,
                                                        WatchLimits limits) {
    auto impl = std::make_unique<Impl>(std::move(key), recursive, debounce, std::move(emit), limits);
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
        JsonValue payload{{"watched_path", key}, {"changed_paths", std::move(changed)}};
        if (auto sent = AppHandle(alive).emit(WATCHED_PATH_CHANGED_EVENT, std::move(payload)); !sent)
            ORVIA_WARN(LOG_TARGET, "Failed to emit watched-path-changed event for {}: {}", key, sent.error().message);
    };
}

asio::awaitable<Result<JsonValue>> watch_path_changes(AppHandle app, CommandCall call) {
    auto args = json::read_args<WatchArgs>(call.args, call.name);
    if (!args) co_return fail(args.error());
    std::string key = normalize_watch_path(args->path);
    if (key.empty()) co_return fail("Watch path cannot be empty");
    struct stat st{};
    if (key.find('\0') != std::string::npos || ::stat(key.c_str(), &st) != 0)
        co_return fail("Watch path does not exist: " + key);
    const bool recursive = S_ISDIR(st.st_mode);
    const auto debounce = debounce_for(args->debounce_ms);

    auto& state = app.state<WatchState>();
    WatchLimits limits;
    {
        PoisonGuard guard(state.mutex);
        if (guard.poisoned()) co_return fail(LOCK_FAILED);
        if (state.watches.contains(key)) co_return JsonValue(nullptr);
        if (state.watches.size() >= state.max_watches)
            co_return fail("Failed to watch path " + key + ": at most " + std::to_string(state.max_watches) +
                           " paths are watched at once");
        limits = state.limits;
    }
    // Watching a tree walks it: on the blocking pool.
    auto begin = [key, recursive, debounce, emit = emitter(app), limits] {
        return PathWatcher::start(key, recursive, debounce, emit, limits);
    };
    auto started = co_await shell::spawn_blocking(std::move(begin));
    if (!started) co_return fail("Failed to watch path " + key + ": " + started.error().message);

    std::unique_ptr<PathWatcher> replaced;
    {
        PoisonGuard guard(state.mutex);
        if (guard.poisoned()) co_return fail(LOCK_FAILED);
        auto& slot = state.watches[key];
        replaced = std::exchange(slot, std::move(started).value());
    }
    co_return JsonValue(nullptr);  // a watch that lost the race stops here, outside the lock
}

asio::awaitable<Result<JsonValue>> unwatch_path_changes(AppHandle app, CommandCall call) {
    auto args = json::read_args<UnwatchArgs>(call.args, call.name);
    if (!args) co_return fail(args.error());
    std::string key = normalize_watch_path(args->path);
    if (key.empty()) co_return JsonValue(nullptr);
    auto& state = app.state<WatchState>();
    PoisonGuard guard(state.mutex);
    if (guard.poisoned()) co_return fail(LOCK_FAILED);
    // Stopping joins the watch's thread, which never takes this lock; pending changes go with it.
    state.watches.erase(key);
    co_return JsonValue(nullptr);
}

}  // namespace

shell::CommandTable watcher_commands() {
    return {
        shell::async_command("watch_path_changes", watch_path_changes),
        shell::async_command("unwatch_path_changes", unwatch_path_changes),
    };
}

}  // namespace orvia::misc
