#pragma once
// Files that must never be seen half-written: the new content goes to a temporary sibling in
// the same folder (".{name}.orvia-tmp.{pid}.{nanoseconds}.tmp", created exclusively), is flushed
// to disk and renamed over the old name. A reader sees the old file or the new one, never a mix.
//
// A symbolic link at the path is kept: the chain of links is followed (each relative one from its
// own folder, at most MAX_LINKS of them) and the file at its end is the one replaced, with the
// temporary beside it. A chain that never reaches a file is refused. `AtLink::Replace` asks for
// the link itself to be replaced by the new file instead.
//
// The rename is the write: once it is done the target holds the new content, and that is
// success. The folder is flushed afterwards so the rename itself survives a crash; a failure
// there is told to the caller's warning sink (its logger), never returned as a failed write.
//
//   auto written = files::write_atomically(path, text, files::FileModes{},
//                                          [](const std::string& w) { ORVIA_WARN("misc", "{}", w); });

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/error.hpp"

namespace orvia::files {

// What a write does with a symbolic link at its path.
enum class AtLink {
    WriteTarget,  // the link stays and the file it leads to is replaced
    Replace,      // the link is replaced by the new file; what it led to stays as it was
};

// The links followed from one path before the chain counts as a loop (the kernel's own bound).
inline constexpr int MAX_LINKS = 40;

struct FileModes {
    // None: the creation mode 0666 less the umask, as for any new file.
    std::optional<mode_t> file = 0644;
    // Applied to the folder that holds the path when this call creates it, and enforced on an
    // existing one: a secret file is only private if nobody else may list or replace it. A link's
    // target folder is the user's choice and keeps its mode.
    std::optional<mode_t> private_folder;
    AtLink at_link = AtLink::WriteTarget;
};

inline constexpr FileModes SECRET_FILE{0600, 0700};
inline constexpr FileModes UMASKED_FILE{std::nullopt, std::nullopt};
// A file replaced whole, link and all, as the interface's atomic text write does it.
inline constexpr FileModes UMASKED_FILE_REPLACING_LINK{std::nullopt, std::nullopt, AtLink::Replace};

// Hears what went wrong after the content was already in place.
using WarningSink = std::function<void(const std::string& warning)>;

// The temporary sibling of `path`: its last component replaced by "." + name + ".orvia-tmp." +
// pid + "." + nanoseconds since the epoch + ".tmp" ("temp" for a path without a file name, which
// gets the name appended instead). Links at `path` are not looked at.
std::string atomic_temp_path(std::string_view path);

// The path of the file a write of `path` replaces: `path` itself when it is no symbolic link (or
// does not exist), else the end of its chain of links, which must be a regular file or nothing
// (a device, a FIFO or a folder there is an error naming both). More than MAX_LINKS links is an
// error (ELOOP) that names `path`.
FileResult<std::string> final_link_target(std::string_view path);

// Creates the missing parent folders (0777 less the umask, or `private_folder`), then writes,
// flushes and renames. The error is the I/O error of the failed step; the temporary file never
// outlives a failure.
[[nodiscard]] FileResult<void> write_atomically(std::string_view path, std::string_view content,
                                                FileModes modes = {}, const WarningSink& warn = {});

// The same steps with the content read from `source` (from its position to its end): a large
// file such as an executable is copied without being held in memory.
[[nodiscard]] FileResult<void> copy_atomically(int source, std::string_view path, FileModes modes = {},
                                               const WarningSink& warn = {});

}  // namespace orvia::files
