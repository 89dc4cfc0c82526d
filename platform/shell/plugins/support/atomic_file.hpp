#pragma once
// Files that must never be seen half-written: the new content goes to a temporary sibling in
// the same folder (".{name}.{pid}.{nanoseconds}.tmp", created exclusively), is flushed to disk,
// renamed over the old name, and the folder is flushed so the rename itself survives a crash. A
// reader sees the old file or the new one, never a mix.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace orvia::shell::stock {

struct FileModes {
    // None: the creation mode 0666 less the umask, as for any new file.
    std::optional<mode_t> file = 0644;
    // Applied to the folder that holds the file when this call creates it, and enforced on an
    // existing one: a secret file is only private if nobody else may list or replace it.
    std::optional<mode_t> private_folder;
};

inline constexpr FileModes SECRET_FILE{0600, 0700};
inline constexpr FileModes UMASKED_FILE{std::nullopt, std::nullopt};

// Refuses a path that holds a NUL byte before any system call sees it.
Result<void> check_path_text(std::string_view path);

// mkdir -p: every missing folder of `path` with 0777 less the umask; existing folders are fine,
// "" is nothing to do. The error is the plain I/O error text (EEXIST for a non-folder at the
// path, ENOTDIR for a file in the middle), or the fixed text for a NUL byte.
Result<void> create_folders(std::string_view path);

// Creates the folder and its missing parents (0777 less the umask); the last component gets
// `mode` when given (and an existing folder is narrowed to it).
Result<void> ensure_folder(const std::filesystem::path& folder, std::optional<mode_t> mode = {});

// The temporary sibling of `path`: its last component replaced by "." + name + "." + pid + "."
// + nanoseconds since the epoch + ".tmp" ("temp" for a path without a file name, which gets the
// name appended instead). Components split at "/"; repeated "/", a trailing "/" and inner "."
// are ignored.
std::string atomic_temp_path(std::string_view path);

// Creates the missing parent folders (0777 less the umask), then writes, flushes and renames.
// The error is the plain I/O error text of the failed step ("failed to write whole buffer"
// for a write that took nothing); the temporary file never outlives a failure.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view content, FileModes modes = {});

// A store holds the interface's settings, the other files are a few lines: anything larger is
// not a file of ours, and reading it would only cost memory.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = 16 * 1024 * 1024;

// The whole file, or nullopt when it does not exist. A file larger than MAX_CONFIG_FILE_BYTES, a
// FIFO or a device is an error, read no further (a FIFO without a writer is not waited for).
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

}  // namespace orvia::shell::stock
