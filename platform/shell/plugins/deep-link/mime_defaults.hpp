#pragma once
// The desktop's default application for a MIME type, read from the mimeapps.list files in the
// order the XDG MIME applications convention fixes, then from the installed entries' cached
// associations, in process: asking xdg-mime costs a shell
// script and half a dozen programs on every start.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::shell::deep_link {

struct MimeLookup {
    std::filesystem::path config_home;                // "$XDG_CONFIG_HOME" or "~/.config"
    std::vector<std::filesystem::path> config_dirs;   // "$XDG_CONFIG_DIRS" or "/etc/xdg"
    std::filesystem::path data_home;                  // "$XDG_DATA_HOME" or "~/.local/share"
    std::vector<std::filesystem::path> data_dirs;     // "$XDG_DATA_DIRS" or "/usr/local/share:/usr/share"
    std::vector<std::string> desktops;                // "$XDG_CURRENT_DESKTOP", lower case, in order

    // From the environment; none when no home folder is known.
    static std::optional<MimeLookup> from_environment();
};

// The first installed desktop id under [Default Applications] for `mime_type`, taking the files
// in order and moving to the next file when none of a file's ids is installed; when no list
// names one, the most preferred installed association: level by level (the config home, the
// config folders, the data home's and the data folders' applications folders), a list's
// [Added Associations], then the applications folder's "mimeinfo.cache" [MIME Cache] (a plain
// install's launcher is found there), skipping every id that an earlier list names under
// [Removed Associations]. So a user who took the association away is obeyed.
std::optional<std::string> default_application(const MimeLookup& where, std::string_view mime_type);

}  // namespace orvia::shell::deep_link
