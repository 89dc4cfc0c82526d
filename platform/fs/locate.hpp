#pragma once
// Where a path is and which entry it names, as the file system decides it: lstat identities of
// every existing component. A bind mount shows one folder at two paths (one identity); a file
// system that folds case finds one entry under many spellings. Where such a file system keeps
// one inode per entry (FAT, exFAT and NTFS in the kernel, an ext4, f2fs or tmpfs folder with
// casefold) the identities settle it without a listing; through FUSE or SMB each spelling may
// get an inode number of its own, and only the folder's listing tells the real one. So a folder
// is listed only there, and only when the caller asks for the listed spelling.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/error.hpp"

namespace orvia::files {

// Where identity cannot be decided, nothing is removed or replaced.
inline constexpr std::string_view SPELLING_UNKNOWN =
    "cannot tell which entry the path names: its folder lists no such name and no single entry that differs only in case";

// What the file system says an entry is: its device and inode.
struct EntryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const EntryIdentity&) const = default;
};

enum class CaseFolding : std::uint8_t {
    Exact,        // names compare byte for byte
    Folds,        // one entry under any spelling, one inode
    FoldsListed,  // one entry under any spelling, perhaps an inode number per spelling (FUSE, SMB)
};
// How the folder at `folder` compares names. An ext4-like folder that cannot be opened to read
// its casefold flag counts as exact.
CaseFolding case_folding(const std::string& folder);

enum class Spelling : std::uint8_t {
    AsGiven,   // no listing: each component as the path spells it
    AsListed,  // in a FoldsListed folder, a component is spelled as the folder lists it
};

struct Location {
    std::string path;             // absolute, as resolved_location (respelled with AsListed)
    bool exists = false;          // the whole path resolves
    bool respelled = false;       // AsListed: its final name is listed under another spelling
    CaseFolding folding = CaseFolding::Exact;  // of the folder holding the final entry
    // AsGiven: the devices of components in FoldsListed folders, whose identities may be a
    // spelling's rather than the entry's.
    std::vector<dev_t> spelled_devices;
    std::vector<EntryIdentity> chain;  // lstat identity of each existing prefix, "/" first
    EntryIdentity identity() const { return chain.back(); }  // when `exists`
};

// Whether two locations made AsGiven may hold one entry under two spellings with identities of
// their own (both reach a FoldsListed file system), so that only AsListed can tell.
bool spellings_may_meet(const Location& a, const Location& b);

// With AsListed, a FoldsListed folder that refuses its listing (one that may be passed, not
// read) fails with a text naming it; an existing name it does not list, with no single entry
// differing from it only in (ASCII) case, fails with SPELLING_UNKNOWN.
FileResult<Location> locate(std::string_view path, bool follow_last = false, Spelling spelling = Spelling::AsGiven);

// Where a path is, absolutely: its existing part resolved through links (the last component
// only when `follow_last`), the rest appended as mkdir would walk it ("missing/../x" is "x").
// Empty for a path with a NUL byte or when the working folder cannot be resolved.
std::string resolved_location(std::string_view path, bool follow_last = false);

// Whether two names differ only in ASCII letter case (or not at all).
bool equal_but_case(std::string_view a, std::string_view b);

// realpath(3); empty when it fails (errno set).
std::string real_path(std::string_view path);

// Whether `path` is `root` or lies below it (lexically; both resolved).
bool within(const std::string& path, const std::string& root);

}  // namespace orvia::files
