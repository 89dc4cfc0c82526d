#pragma once
// The atomic writer and the folder helpers live in platform/fs; these names keep the stock
// plugins' calls, with the plain Error of the shell.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/fs/atomic_write.hpp"

namespace orvia::shell::stock {

// A type of this namespace, so that calls written without it still find the functions below.
struct FileModes : files::FileModes {};
inline constexpr FileModes SECRET_FILE{files::SECRET_FILE};
inline constexpr FileModes UMASKED_FILE{files::UMASKED_FILE};
using files::WarningSink;
using files::atomic_temp_path;

// Refuses a path that holds a NUL byte before any system call sees it.
Result<void> check_path_text(std::string_view path);

// files::create_folders with the plain I/O error text.
Result<void> create_folders(std::string_view path);
// files::ensure_folder.
Result<void> ensure_folder(const std::filesystem::path& folder, std::optional<mode_t> mode = {});

// files::write_atomically; a failed folder flush after the rename goes to `warn`, if given.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                 FileModes modes = {}, const WarningSink& warn = {});

// A store holds the interface's settings, the other files are a few lines: anything larger is
// not a file of ours, and reading it would only cost memory.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = 16 * 1024 * 1024;

// The whole file, or nullopt when it does not exist. A file larger than MAX_CONFIG_FILE_BYTES, a
// FIFO or a device is an error, read no further (a FIFO without a writer is not waited for).
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

}  // namespace orvia::shell::stock
