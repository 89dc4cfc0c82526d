#pragma once
// A folder's listing: the one owner of a DIR stream and the one loop over its entries ("." and
// ".." left out). Opening and reading fail apart, so each caller keeps its own wording.
//
//   auto listing = ORVIA_TRY(files::DirListing::open(path));
//   while (auto entry = ORVIA_TRY(listing.next())) use(entry->name, entry->inode);

#include <dirent.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string_view>

#include "platform/fs/error.hpp"

namespace orvia::files {

struct DirEntry {
    std::string_view name;  // valid until the next call of next()
    ino_t inode = 0;
    unsigned char type = DT_UNKNOWN;
};

class DirListing {
public:
    // The folder at `path`, links followed.
    static FileResult<DirListing> open(std::string_view path);
    // `name` in the folder `folder` (a descriptor or AT_FDCWD), never through a link; "." lists
    // `folder` itself on a descriptor of its own, so the caller's position is untouched.
    static FileResult<DirListing> open_at(int folder, const char* name);

    // The next entry; none at the end of the listing.
    FileResult<std::optional<DirEntry>> next();
    // The descriptor of the folder being listed.
    int fd() const;

private:
    struct Closer {
        void operator()(DIR* dir) const noexcept { ::closedir(dir); }
    };
    explicit DirListing(DIR* dir) : m_dir(dir) {}
    std::unique_ptr<DIR, Closer> m_dir;
};

// Calls `visit` (giving FileResult<void>) with each entry; a failed visit or read ends the loop
// with its error.
template <class Visit>
FileResult<void> for_each_entry(DirListing& listing, Visit&& visit) {
    while (true) {
        auto entry = ORVIA_TRY(listing.next());
        if (!entry) return {};
        ORVIA_TRY(visit(*entry));
    }
}

}  // namespace orvia::files
