#pragma once
// Files that must never be seen half-written: the new content goes to a temporary sibling in
// the same folder (".{name}.{pid}.{nanoseconds}.tmp", created exclusively), is flushed to disk
// and renamed over the old name. A reader sees the old file or the new one, never a mix.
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

struct FileModes {
    // None: the creation mode 0666 less the umask, as for any new file.
    std::optional<mode_t> file = 0644;
    // Applied to the folder that holds the file when this call creates it, and enforced on an
    // existing one: a secret file is only private if nobody else may list or replace it.
    std::optional<mode_t> private_folder;
};

inline constexpr FileModes SECRET_FILE{0600, 0700};
inline constexpr FileModes UMASKED_FILE{std::nullopt, std::nullopt};

// Hears what went wrong after the content was already in place.
using WarningSink = std::function<void(const std::string& warning)>;

// The temporary sibling of `path`: its last component replaced by "." + name + "." + pid + "."
// + nanoseconds since the epoch + ".tmp" ("temp" for a path without a file name, which gets the
// name appended instead).
std::string atomic_temp_path(std::string_view path);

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
