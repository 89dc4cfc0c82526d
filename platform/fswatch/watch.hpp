#pragma once
// One path watched through inotify: a folder with all its real subfolders, or a single file.
//
// A folder's subfolders are watched as the walk finds them, and so are those created or moved
// in later (their entries, made before the watch on them existed, are reported as found). A file
// is watched through its parent folder, filtered to its name, so a save that renames a new file
// over it is still seen; a symbolic link to a file is watched as the link and as the file it
// names. Reads (open, access, close without write) are not changes.
//
// The kernel's inotify limits decide how much can be watched. A folder it refuses (the watch
// limit, memory, permission) leaves that part of a tree unwatched: one warning per walk says how
// many folders that is, and the rest of the watch goes on.
//
// Not thread-safe: one thread at a time reads and owns a watch. It never waits itself; poll
// fd() for readability.

#include "platform/base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvia::fswatch {

enum class Scope {
    File,  // a single file (or a link to one)
    Tree,  // a folder and every real subfolder; links below it are entries, not subtrees
};

// Bounds of one watch.
struct WatchLimits {
    // Folders one watch may hold; past it a folder is refused as the kernel refuses it at
    // fs.inotify.max_user_watches (ENOSPC). Unbounded but in tests: the kernel decides.
    std::size_t max_folders = SIZE_MAX;
};

// What the kernel had queued, as paths: the watched path joined with what changed below it.
struct Changes {
    std::vector<std::string> paths;  // in the kernel's order; repeats kept
    // The kernel dropped events, or the watched folder itself went or moved: anything below
    // the watched path may have changed.
    bool whole = false;
};

using WarningSink = std::function<void(const std::string& warning)>;

class Watch {
public:
    // The inotify instance only; nothing is watched before begin(). Two steps, so that a caller
    // opens its own descriptors after the instance: the text of a refused instance counts the
    // process's open files. The error text is inotify_error_text's.
    static Result<Watch> create(std::string path, Scope scope, WatchLimits limits = {}, WarningSink warn = {});
    // Adds the watches (walks a tree). Fails when the watched folder itself, or the file, is
    // refused; folders below it that are refused reach the warning sink.
    [[nodiscard]] Result<void> begin();

    Watch(Watch&&) noexcept;
    Watch& operator=(Watch&&) noexcept;
    ~Watch();

    const std::string& path() const noexcept;
    // Readable when the kernel has queued events.
    int fd() const noexcept;

    // Appends what the kernel has queued, without waiting, and watches folders that appeared.
    // A failed read ends it with the I/O error text; what was read before is in `changes`.
    [[nodiscard]] Result<void> read(Changes& changes);

private:
    struct Impl;
    explicit Watch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace orvia::fswatch
