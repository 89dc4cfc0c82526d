#pragma once
// Making folders: mkdir -p, a folder at an exact mode, and a private folder checked to be ours.
//
//   if (auto made = files::ensure_private_folder(runtime + "/app.orvia"); !made)
//       return fail(files::private_folder_text(folder, made.error()));

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/error.hpp"

namespace orvia::files {

// mkdir -p: every missing folder of `path` with `mode` less the umask; existing folders are
// fine, "" is nothing to do. The error is the plain I/O error text (EEXIST for a non-folder at
// the path, ENOTDIR for a file in the middle), or the fixed text for a NUL byte.
FileResult<void> create_folders(std::string_view path, mode_t mode = 0777);

// Creates the folder and its missing parents (0777 less the umask); the last component gets
// `mode` when given (and an existing folder is narrowed to it). The text is a whole message
// naming the folder ("Failed to create folder /a/b: ...").
FileResult<void> ensure_folder(std::string_view folder, std::optional<mode_t> mode = {});

// Why a folder is not a private one; each caller words it in its own messages.
enum class PrivateFolderFault {
    Create,          // mkdir failed (`code`); a NUL byte in the path gives EINVAL
    Read,            // it could not be looked at or opened (`code`)
    Link,            // a symbolic link, dangling or not
    NotFolder,       // a file or another node
    Changed,         // replaced between the look-up and the open
    OtherOwner,      // belongs to `owner`
    OthersMayEnter,  // an existing one with group or other permissions, refused
    SetMode,         // it could not be set to 0700 (`code`)
};
struct PrivateFolderError {
    PrivateFolderFault fault = PrivateFolderFault::Read;
    int code = 0;
    uid_t owner = 0;
};

// What an existing folder of ours with group or other permissions gets.
enum class OthersAccess {
    Refuse,  // anybody else may already have put something in it
    Narrow,  // made 0700 and used
};

// Creates `folder` 0700 (its parent must exist), or takes the existing one: a real folder, not a
// link, owned by `owner`, checked on the opened folder so that nothing swapped in after the
// look-up is followed. It ends at mode 0700 exactly.
[[nodiscard]] Result<void, PrivateFolderError> ensure_private_folder(std::string_view folder,
                                                                     OthersAccess others = OthersAccess::Refuse,
                                                                     uid_t owner = ::geteuid());

// ensure_folder's wording: "Failed to create folder <f>: ...", "Failed to read folder <f>: ...",
// "Not a folder: <f>", "Failed to set the mode of <f>: ..." and "<f> is not a private folder of
// this user" for the rest.
std::string private_folder_text(std::string_view folder, const PrivateFolderError& error);

}  // namespace orvia::files
