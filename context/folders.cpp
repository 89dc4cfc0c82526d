/*
 * Maps folder variables such as "$HOME" to paths through one constant table. resolve finds the row
 * by exact name and then calls the PathResolver method it holds, or asks for the user folder under
 * its key.
 */
#include "context/folders.hpp"

namespace orvia::context {

namespace {

using shell::PathResolver;
using Folder = Result<std::filesystem::path> (PathResolver::*)() const;

// A row has either a folder method or a user_dir key; "$TEMP" has neither.
struct Variable {
    std::string_view name;
    Folder folder = nullptr;
    std::string_view user_dir = {};  // the user-dirs.dirs key, for the user's own folders
};

constexpr Variable VARIABLES[] = {
    {"$HOME", &PathResolver::home_dir},
    {"$CACHE", &PathResolver::cache_home},
    {"$CONFIG", &PathResolver::config_home},
    {"$DATA", &PathResolver::data_home},
    {"$LOCALDATA", &PathResolver::data_home},
    {"$EXE", &PathResolver::bin_home},
    {"$FONT", &PathResolver::font_dir},
    {"$RUNTIME", &PathResolver::runtime_dir},
    {"$RESOURCE", &PathResolver::resource_dir},
    {"$APPCONFIG", &PathResolver::app_config_dir},
    {"$APPDATA", &PathResolver::app_data_dir},
    {"$APPLOCALDATA", &PathResolver::app_data_dir},
    {"$APPCACHE", &PathResolver::app_cache_dir},
    {"$APPLOG", &PathResolver::app_log_dir},
    {"$TEMP"},
    {"$AUDIO", nullptr, "XDG_MUSIC_DIR"},
    {"$DESKTOP", nullptr, "XDG_DESKTOP_DIR"},
    {"$DOCUMENT", nullptr, "XDG_DOCUMENTS_DIR"},
    {"$DOWNLOAD", nullptr, "XDG_DOWNLOAD_DIR"},
    {"$PICTURE", nullptr, "XDG_PICTURES_DIR"},
    {"$PUBLIC", nullptr, "XDG_PUBLICSHARE_DIR"},
    {"$TEMPLATE", nullptr, "XDG_TEMPLATES_DIR"},
    {"$VIDEO", nullptr, "XDG_VIDEOS_DIR"},
};

// The pointer refers to the static table, so it stays valid for the whole run.
const Variable* find(std::string_view name) {
    for (const Variable& variable : VARIABLES)
        if (variable.name == name) return &variable;
    return nullptr;
}

}  // namespace

bool FolderResolver::is_variable(std::string_view name) noexcept { return find(name) != nullptr; }

std::optional<std::string> FolderResolver::resolve(std::string_view name) const {
    const Variable* variable = find(name);
    if (!variable) return std::nullopt;
    // "$TEMP" must be answered before the general step, which would otherwise ask user_dir for its
    // empty key.
    if (name == "$TEMP") return m_paths.temp_dir().string();
    auto folder = variable->folder ? (m_paths.*variable->folder)() : m_paths.user_dir(variable->user_dir);
    // The reason for the failure is dropped: callers see the same empty result as for an unknown
    // name.
    if (!folder) return std::nullopt;
    return folder->string();
}

}  // namespace orvia::context
