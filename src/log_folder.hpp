#pragma once
// Where the log files go, made private: the folder is the owner's only (0700), and in a shared
// temporary folder a per-user "Orvia-<uid>" that nobody else can have prepared.

#include "platform/base/result.hpp"
#include "platform/shell/paths.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace orvia_lib {

using namespace orvia;

// The folder logs go to; `app_data_dir` none when the application-data folder is not resolvable.
// An empty path when no safe folder could be had: logging then goes to the console only.
struct LogFolder {
    std::filesystem::path path;
    std::optional<std::filesystem::path> app_data_dir;
};
// The application's log folder, or the per-user one in the temporary folder without it.
LogFolder resolve_log_folder(const shell::PathResolver& paths);

// Makes the folder (private) and opens today's file in it as logging will: the reason when
// either cannot be done ("the log folder <path> cannot be used: ..."). Nothing for an empty path.
Result<void> prepare_log_folder(const LogFolder& folder);

// Creates `folder` (parents as needed) for the owner only; an existing folder of ours that
// others may read is narrowed to 0700.
Result<void> make_private_log_folder(const std::filesystem::path& folder);

// "<temp>/Orvia-<uid>/logs", both created 0700. Refused, with one line on standard error, when
// either is a symbolic link, no folder, or another user's: then a fresh folder of ours made
// under `temp`, or, when even that fails, an empty path (the console only).
std::filesystem::path temp_log_folder(const std::filesystem::path& temp, uid_t uid);

}  // namespace orvia_lib
