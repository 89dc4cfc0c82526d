#pragma once
// Temporary siblings of a file being replaced (the atomic writer, copies, extracted files):
// ".{name}.orvia-tmp.{pid}.{nanoseconds}.tmp" beside the target, created exclusively and held
// under an exclusive flock by the descriptor that writes it. The marker keeps a user's own
// ".notes.md.42.7.tmp" from ever counting as one of ours. A writer killed half-way leaves its
// temporary behind; a later writer in that folder removes such leftovers, and only those: our
// name form, not written for STALE_TEMPORARY_AGE, whose lock nobody holds (a live writer, in this
// process or another, keeps its lock until it closes the file).
//
// Finding leftovers means listing the folder, which costs as much as the folder is large. So a
// folder is listed until a listing finds nothing of ours left in it; from then on this process
// remembers it as clean (a small bounded set, by device, inode and birth time) and lists it no
// more. A temporary that a live writer still holds keeps its folder on the list of the unclean.
//
//   auto temp = ORVIA_TRY(files::create_temporary(folder_fd, "notes.md", 0666));
//   ... write temp.file, then renameat(folder_fd, temp.name, folder_fd, "notes.md") ...
//   files::clear_stale_temporaries(folder_fd);

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/fs/descriptor.hpp"
#include "platform/fs/error.hpp"

namespace orvia::files {

inline constexpr std::chrono::seconds STALE_TEMPORARY_AGE{std::chrono::minutes(5)};

// How many clean folders a process remembers; the oldest is forgotten first (and listed again
// at its next write).
inline constexpr std::size_t REMEMBERED_CLEAN_FOLDERS = 64;

struct Temporary {
    Descriptor file;   // open for writing, locked
    std::string name;  // its name in the folder
};

// "." + base + ".orvia-tmp." + pid + "." + nanoseconds since the epoch + ".tmp"; a base too long
// for NAME_MAX with that suffix is cut to fit.
std::string temporary_name(std::string_view base);

// Whether `name` is a temporary that temporary_name could have made for `base`.
bool is_temporary_name(std::string_view name, std::string_view base);
// Whether `name` is a temporary that temporary_name could have made for any base.
bool is_temporary_name(std::string_view name);

// Creates a new temporary for `base` in `folder` (a descriptor, or AT_FDCWD), write-only,
// exclusive, never through a link, at `mode` before the umask, and locks it.
FileResult<Temporary> create_temporary(int folder, std::string_view base, mode_t mode);

// Removes the stale temporaries of ours in `folder` (a descriptor; O_PATH is enough to find it,
// the listing needs read permission), whatever file they were meant to become, unless this
// process already found the folder clean. What cannot be listed, opened or locked is left as it
// is. The count of removed files is the result.
std::size_t clear_stale_temporaries(int folder, std::chrono::seconds age = STALE_TEMPORARY_AGE);

}  // namespace orvia::files
