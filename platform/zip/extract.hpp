#pragma once
// Extracting an archive into a folder, with the messages our extraction command shows.
//
//   auto count = ORVIA_TRY(zip::extract_archive("in.zip", "out", {}));
//
// Entries are written in central-directory order. Nothing is ever written outside the
// destination: names that are absolute, climb with "..", or hold a NUL are refused; folders
// are passed with openat, O_PATH and O_NOFOLLOW (entered, never listed), so a symbolic link
// already inside the destination is never followed and a folder without read permission is no
// obstacle; symbolic-link entries become regular files holding the link text. An existing file
// is truncated and written in place (unless it is the archive itself, which is never truncated);
// a new one is written under a temporary name and renamed into place once whole. Modes are
// masked to 0777. However well an archive compresses, it may extract as long as the target file
// system has room: each write is checked against the free space first (and ENOSPC or EDQUOT
// count the same), and a new file that no longer fits is removed, with "not enough free space on
// the file system". Every entry must decompress to exactly its declared size and CRC-32.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace orvia::zip {

struct EntryInfo;

struct ExtractProgress {
    std::size_t index = 0;  // entries done so far
    std::size_t count = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;  // the sum of the declared sizes
    const EntryInfo* entry = nullptr;  // the one about to be extracted; null at the end
};

struct ExtractOptions {
    std::function<void(const ExtractProgress&)> on_progress;
};

// Returns the number of entries in the archive.
Result<std::size_t> extract_archive(const std::string& zip_path, const std::string& destination,
                                    const ExtractOptions& options);

// The folders an entry name leads to below the destination, or empty when the name is unsafe
// (NUL, leading "/", or ".." above the top after "\" became "/"). "a/../b" gives {"b"}.
struct ResolvedName {
    bool safe = false;
    std::vector<std::string> components;
};
ResolvedName resolve_entry_name(std::string_view name);

}  // namespace orvia::zip
