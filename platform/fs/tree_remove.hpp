#pragma once
// Removes a folder and everything in it, as rm -rf does, never following a link: links inside
// are removed as links, and a link given as the path is removed itself.
//
//   auto removed = files::remove_tree(path);  // "... at \"<folder>\", which is left ..." when it stops below

#include <string_view>

#include "platform/fs/error.hpp"

namespace orvia::files {

inline constexpr std::string_view FOLDER_MOVED = "a folder was moved while it was being removed";

// Works on descriptors (openat, unlinkat), so a folder swapped for a link while it runs is not
// followed either. One folder is open at a time, whatever the depth: it climbs back through
// "..", and a folder above that is no longer the one it came down from (moved meanwhile) stops
// it with FOLDER_MOVED. A folder that cannot be listed (search but no read permission) is
// removed when it is empty, as rm removes it. When a step below `path` fails, the error text
// names the entry it stopped at ("<error> at \"<entry>\", which is left with the folders that
// hold it"); whatever was removed before stays removed.
[[nodiscard]] FileResult<void> remove_tree(std::string_view path);

}  // namespace orvia::files
