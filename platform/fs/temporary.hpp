#pragma once
// Temporary siblings of a file being replaced (the atomic writer, copies, extracted files):
// ".{name}.{pid}.{nanoseconds}.tmp" beside the target, created exclusively and held under an
// exclusive flock by the descriptor that writes it. A writer killed half-way leaves its
// temporary behind; the next writer of the same target removes such leftovers, and only those:
// a name of this form, not written for STALE_TEMPORARY_AGE, whose lock nobody holds (a live
// writer, in this process or another, keeps its lock until it closes the file).
//
//   auto temp = ORVIA_TRY(files::create_temporary(folder_fd, "notes.md", 0666));
//   ... write temp.file, then renameat(folder_fd, temp.name, folder_fd, "notes.md") ...
//   files::clear_stale_temporaries(folder_fd, "notes.md");

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/fs/descriptor.hpp"
#include "platform/fs/error.hpp"

namespace orvia::files {

inline constexpr std::chrono::seconds STALE_TEMPORARY_AGE{std::chrono::minutes(5)};

struct Temporary {
    Descriptor file;   // open for writing, locked
    std::string name;  // its name in the folder
};

// "." + base + "." + pid + "." + nanoseconds since the epoch + ".tmp".
std::string temporary_name(std::string_view base);

// Whether `name` is a temporary that temporary_name could have made for `base`.
bool is_temporary_name(std::string_view name, std::string_view base);

// Creates a new temporary for `base` in `folder` (a descriptor, or AT_FDCWD), write-only,
// exclusive, never through a link, at `mode` before the umask, and locks it.
FileResult<Temporary> create_temporary(int folder, std::string_view base, mode_t mode);

// Removes the stale temporaries of `base` in `folder`; what cannot be listed, opened or locked
// is left as it is. The count of removed files is the result.
std::size_t clear_stale_temporaries(int folder, std::string_view base, std::chrono::seconds age = STALE_TEMPORARY_AGE);

}  // namespace orvia::files
