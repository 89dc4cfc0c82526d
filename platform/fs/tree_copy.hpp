#pragma once
// The recursive copy of a folder: every level is made, names may be left out, each file goes
// through the caller's copy (which may leave an unchanged one alone), and links follow one of
// three policies.
//
//   files::TreeCopyOptions options{.links = files::TreeLinks::Skip, .copy_file = copy_one};
//   auto copied = files::copy_tree(source, target, options);  // the files copied

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs/error.hpp"

namespace orvia::files {

enum class TreeLinks : std::uint8_t {
    Follow,       // a link stands for what it points to, wherever that is
    Skip,         // links and entries that are neither files nor folders are left out
    KeepLeaving,  // a link that leaves the source tree, or leads back up it, is copied as a link
};

struct TreeCopyOptions {
    TreeLinks links = TreeLinks::KeepLeaving;
    std::span<const std::string_view> skipped_names{};  // left out at every level, folders whole
    // Copies one entry that is not a folder; false when it was left as it stood.
    std::function<FileResult<bool>(const std::string& from, const std::string& to)> copy_file;
    // With Skip: each entry left out.
    std::function<void(const std::string& path)> skipped;
};

// Copies the folder `source` into `destination` (made with its missing parents) and gives the
// count of files copied. A folder met again on the way down (a link loop) is never entered:
// KeepLeaving copies the link, the other policies fail with ELOOP. Entries are copied in inode
// order, each listing read whole before the copy descends.
FileResult<std::uint64_t> copy_tree(std::string_view source, std::string_view destination,
                                    const TreeCopyOptions& options);

inline constexpr std::string_view DESTINATION_INSIDE_SOURCE = "the destination lies inside the source";

// The recursive folder copy of a move across file systems: `source` into `destination`
// (created with its missing ancestors), each file through copy_file, links followed as the copy
// goes except one that leads outside `source`'s tree or back to a folder being copied (a loop),
// which is copied as a link. A destination that resolves to a place inside the resolved source
// is refused (DESTINATION_INSIDE_SOURCE) before anything is made.
FileResult<void> copy_dir_recursive(std::string_view source, std::string_view destination);

}  // namespace orvia::files
