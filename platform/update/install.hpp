#pragma once
// Installing an update package on Linux: a gzip'd tar of the installed tree as
// `cmake --install --prefix P` lays it out (bin/orvia, lib/orvia/, share/), names relative to P.
//
//   const auto prefix = ORVIA_TRY(update::running_prefix());
//   ORVIA_TRY(update::install_package(cache / "update.tar.gz", prefix));  // then restart
//
// The package is unpacked into a sibling folder of the prefix (same file system), checked entry by
// entry, flushed, and then exchanged with the prefix in one rename (renameat2 RENAME_EXCHANGE; two
// renames where the file system has no exchange). Until that rename the old tree is untouched, so a
// failed or killed install leaves the old program whole; afterwards the old tree is removed. A
// running program keeps its open files and goes on working. The signature must have been checked
// before: this step trusts the bytes, not the names.
//
// Refused, before anything is swapped: names that are absolute, climb out with "..", hold NUL or
// repeat; links whose target is absolute or resolves outside the tree; hard links to anything but
// an earlier regular file of the package; devices, FIFOs and every other kind of entry. Refused
// before anything is unpacked: a prefix the user may not change (owned by another user, or not
// writable with its parent), with a text that says to update through the system's package
// manager; and after unpacking, a prefix that holds what the package does not (a shared prefix
// such as ~/.local), which swapping would throw away.

#include "platform/base/result.hpp"

#include <filesystem>

namespace orvia::update {

Result<void> install_package(const std::filesystem::path& package, const std::filesystem::path& prefix);

// The prefix of the program at `executable` (absolute): <prefix> for <prefix>/bin/<name>, the
// rule by which the program finds its resource folder (<prefix>/lib/orvia). A program outside a
// "bin" folder runs from a build tree and has no prefix to update.
Result<std::filesystem::path> prefix_of_program(const std::filesystem::path& executable);

// The same for the running program (/proc/self/exe).
Result<std::filesystem::path> running_prefix();

}  // namespace orvia::update
