#pragma once
// Building an archive from files on disk, with the messages our archive commands show.
//
//   std::vector<zip::SourceFile> files;
//   ORVIA_TRY(zip::collect_tree(source, source, files));      // depth first, listing order
//   auto written = ORVIA_TRY(zip::write_archive(output, files, {}));
//
// Error texts name paths in quoted form where the user needs to find the file, and entry names
// as they stand.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.hpp"

namespace orvia::zip {

// What the file system says a file is (its device and inode).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct SourceFile {
    std::string path;  // on disk
    std::string name;  // in the archive
    // The file the listing saw. The compressor opens the path without following a link and
    // packs it only if it is still this file: one swapped in after the walk (a FIFO, a link to
    // /dev/zero or to a file outside the tree) is refused, not read.
    std::optional<FileIdentity> seen = std::nullopt;
    bool operator==(const SourceFile&) const = default;
};

// Appends the regular files below `folder` (symbolic links not followed, folders entered as
// they are listed), named relative to `root` with "/" separators. A name holding a ".." component
// or an absolute one once each backslash became "/" (a file `..\x` in "sub" gives "sub/../x",
// which extraction would write over "x"; a file `\x` gives "/x") is refused with
// "unsafe ZIP entry name: {name}".
Result<void> collect_tree(const std::string& root, const std::string& folder,
                          std::vector<SourceFile>& files);

struct CreateProgress {
    std::size_t index = 0;  // entries done so far
    std::size_t count = 0;  // entries in the list
    const SourceFile* file = nullptr;  // the one about to be added; null at the end
};

struct CreateOptions {
    std::function<void(const CreateProgress&)> on_progress;
    // The modification time of every entry; by default the moment the entries are prepared.
    std::optional<std::chrono::system_clock::time_point> time;
    // Compressing threads (0: one per processor, at most 16) and the compressed bytes they may
    // hold for the writer. The archive is the same whatever these are.
    std::size_t threads = 0;
    std::size_t max_waiting = 64ull << 20;
};

// Creates the output's parent folders and the output, then adds every file in list order,
// compressed in parallel (CompressPipeline). A file that is the output itself (the archive
// written inside its own source) is left out. Returns the number of entries written.
Result<std::size_t> write_archive(const std::string& output, const std::vector<SourceFile>& files,
                                  const CreateOptions& options);


}  // namespace orvia::zip
