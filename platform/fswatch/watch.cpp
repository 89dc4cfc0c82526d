#include "platform/fswatch/watch.hpp"

#include "platform/fs/descriptor.hpp"
#include "platform/fswatch/inotify_error.hpp"
#include "platform/text/io_error.hpp"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <set>
#include <string_view>
#include <unordered_map>

namespace orvia::fswatch {

namespace {

constexpr std::uint32_t CHANGE_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// The kernel said no (its watch limit, its memory, a permission), as against a folder that is gone.
bool is_refusal(int errnum) { return errnum == ENOSPC || errnum == ENOMEM || errnum == EACCES; }

// The watched path joined with a path relative to it.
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

struct Watch::Impl {
    std::string key;
    Scope scope;
    WatchLimits limits;
    WarningSink warn;
    files::Descriptor inotify;
    // wd -> folder relative to the key ("" is the key's own folder).
    std::unordered_map<int, std::string> folders;
    // For a file watch: wd of a parent folder -> the names filtered on in it (the file, and
    // for a link also the file it names).
    std::unordered_map<int, std::set<std::string>> file_names;

    // A watch on one folder below the key, or the errno that refused it.
    int watch_folder(const std::string& relative, bool is_root) {
        if (folders.size() >= limits.max_folders) return ENOSPC;
        const std::string path = join(key, relative);
        // Below the root, links are not followed: a link to a folder is an entry, not a subtree.
        const std::uint32_t mask = CHANGE_MASK | IN_ONLYDIR | IN_EXCL_UNLINK | (is_root ? 0u : IN_DONT_FOLLOW);
        const int wd = ::inotify_add_watch(inotify.get(), path.c_str(), mask);
        if (wd < 0) return errno;
        folders[wd] = relative;
        return 0;
    }

    // Watches `relative` and every real subfolder; `found` collects what was already there
    // (for folders that appeared after the watch began). Folders that vanish meanwhile are
    // skipped; folders the kernel refuses are counted and told in one warning. Fails only when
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
        if (refused > 0 && warn)
            warn("Watch of " + key + " does not cover " + std::to_string(refused) + " folder" +
                 (refused == 1 ? "" : "s") + ": " + inotify_error_text(refusal, false));
        return {};
    }

    // A file through its parent folder, filtered to its name.
    Result<void> watch_file(const std::filesystem::path& file) {
        std::string parent = file.parent_path().string();
        if (parent.empty()) parent = ".";
        const int wd = ::inotify_add_watch(inotify.get(), parent.c_str(), CHANGE_MASK | IN_ONLYDIR | IN_EXCL_UNLINK);
        if (wd < 0) return fail(inotify_error_text(errno, false));
        file_names[wd].insert(file.filename().string());
        return {};
    }

    Result<void> begin() {
        if (scope == Scope::Tree) return watch_tree("", true, nullptr);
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
                ::inotify_rm_watch(inotify.get(), it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    // One inotify record into changed paths.
    void translate(const inotify_event& event, Changes& changes) {
        if (event.mask & IN_Q_OVERFLOW) {
            changes.whole = true;
            return;
        }
        const std::string_view name = event.len ? std::string_view(event.name) : std::string_view();
        if (scope == Scope::File) {
            auto names = file_names.find(event.wd);
            if (names == file_names.end()) return;
            if (event.mask & IN_IGNORED) file_names.erase(names);
            else if (!name.empty() && names->second.contains(std::string(name))) changes.paths.push_back(key);
            return;
        }
        auto folder = folders.find(event.wd);
        if (folder == folders.end()) return;
        if (event.mask & IN_IGNORED) {
            folders.erase(folder);
            return;
        }
        if (name.empty()) {  // the folder itself went away or moved
            if (folder->second.empty()) changes.whole = true;
            return;
        }
        const std::string relative = join_relative(folder->second, name);
        changes.paths.push_back(join(key, relative));
        if (!(event.mask & IN_ISDIR)) return;
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            // Entries made before the new folder's watch existed are reported as found.
            static_cast<void>(watch_tree(relative, false, &changes.paths));
        } else if (event.mask & IN_MOVED_FROM) {
            forget_subtree(relative);
        }
    }

    Result<void> read(Changes& changes) {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(inotify.get(), buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                if (got < 0 && errno != EAGAIN) return fail(text::io_error_text(errno));
                return {};
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                translate(*event, changes);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
};

Result<Watch> Watch::create(std::string path, Scope scope, WatchLimits limits, WarningSink warn) {
    files::Descriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) return fail(inotify_error_text(errno, true));
    auto impl = std::make_unique<Impl>(Impl{std::move(path), scope, limits, std::move(warn), std::move(inotify), {}, {}});
    return Watch(std::move(impl));
}

Watch::Watch(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Watch::Watch(Watch&&) noexcept = default;
Watch& Watch::operator=(Watch&&) noexcept = default;
Watch::~Watch() = default;

Result<void> Watch::begin() { return m_impl->begin(); }
const std::string& Watch::path() const noexcept { return m_impl->key; }
int Watch::fd() const noexcept { return m_impl->inotify.get(); }
Result<void> Watch::read(Changes& changes) { return m_impl->read(changes); }

}  // namespace orvia::fswatch
