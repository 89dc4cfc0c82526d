#include "platform/shell/plugins/deep-link/mime_defaults.hpp"

#include <cstdlib>
#include <set>

#include "platform/shell/plugins/support/atomic_file.hpp"
#include "platform/shell/paths.hpp"
#include "platform/text/trim.hpp"

namespace orvia::shell::deep_link {
namespace {

std::vector<std::string_view> split(std::string_view list, char separator) {
    std::vector<std::string_view> parts;
    while (!list.empty()) {
        const size_t at = list.find(separator);
        if (auto part = text::trim_ascii(list.substr(0, at)); !part.empty()) parts.push_back(part);
        list = at == std::string_view::npos ? std::string_view() : list.substr(at + 1);
    }
    return parts;
}

// Relative entries are ignored, as the base-directory convention says.
std::vector<std::filesystem::path> folder_list(const char* variable, std::string_view fallback) {
    const char* value = std::getenv(variable);
    std::vector<std::filesystem::path> folders;
    for (auto dir : split(value && *value ? value : fallback, ':'))
        if (dir.front() == '/') folders.emplace_back(dir);
    return folders;
}

// The ids listed for `mime_type` in `group`; empty when the file is missing.
std::vector<std::string> listed_ids(const std::filesystem::path& file, std::string_view group,
                                    std::string_view mime_type) {
    auto text = stock::read_whole_file(file);
    if (!text || !*text) return {};
    std::vector<std::string> ids;
    const std::string header = "[" + std::string(group) + "]";
    bool in_group = false;
    for (auto line : split(**text, '\n')) {
        if (line.front() == '#') continue;
        if (line.front() == '[') {
            in_group = line == header;
            continue;
        }
        const size_t equals = line.find('=');
        if (!in_group || equals == std::string_view::npos || text::trim_ascii(line.substr(0, equals)) != mime_type) continue;
        for (auto id : split(line.substr(equals + 1), ';')) ids.emplace_back(id);
    }
    return ids;
}

// An id names "<applications>/<id>", or with its dashes read as folders ("a-b.desktop" as
// "a/b.desktop"), in the data home's folder and then the data folders'.
bool installed(const MimeLookup& where, const std::string& id) {
    std::vector<std::filesystem::path> roots{where.data_home / "applications"};
    for (const auto& dir : where.data_dirs) roots.push_back(dir / "applications");
    std::error_code ignored;
    for (const auto& root : roots) {
        if (std::filesystem::is_regular_file(root / id, ignored)) return true;
        std::string nested = id;
        for (size_t dash = nested.find('-'); dash != std::string::npos; dash = nested.find('-', dash + 1)) {
            nested[dash] = '/';
            if (std::filesystem::is_regular_file(root / nested, ignored)) return true;
        }
    }
    return false;
}

}  // namespace

std::optional<MimeLookup> MimeLookup::from_environment() {
    const PathResolver folders{std::string()};
    auto config = folders.config_home();
    auto data = folders.data_home();
    if (!config || !data) return std::nullopt;
    MimeLookup where{*config, folder_list("XDG_CONFIG_DIRS", "/etc/xdg"), *data,
                     folder_list("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), {}};
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    for (auto name : split(desktops ? desktops : "", ':')) {
        std::string lower(name);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        where.desktops.push_back(std::move(lower));
    }
    return where;
}

std::optional<std::string> default_application(const MimeLookup& where, std::string_view mime_type) {
    // One level per folder, in precedence order: its mimeapps.list files (the desktops' first),
    // and for an applications folder the associations its installed entries declare.
    struct Level {
        std::vector<std::filesystem::path> lists;
        std::optional<std::filesystem::path> cache;
    };
    std::vector<Level> levels;
    auto add_level = [&](const std::filesystem::path& folder, bool applications) {
        Level level;
        for (const auto& desktop : where.desktops) level.lists.push_back(folder / (desktop + "-mimeapps.list"));
        level.lists.push_back(folder / "mimeapps.list");
        if (applications) level.cache = folder / "mimeinfo.cache";
        levels.push_back(std::move(level));
    };
    add_level(where.config_home, false);
    for (const auto& dir : where.config_dirs) add_level(dir, false);
    add_level(where.data_home / "applications", true);
    for (const auto& dir : where.data_dirs) add_level(dir / "applications", true);

    for (const auto& level : levels)
        for (const auto& file : level.lists)
            for (const auto& id : listed_ids(file, "Default Applications", mime_type))
                if (installed(where, id)) return id;
    // No list names a default: the most preferred association. A list's added associations
    // come before what lower levels associate; its removed ones take the association away from
    // every lower list and entry (as update-desktop-database caches the entries' own).
    std::set<std::string> removed;
    for (const auto& level : levels) {
        for (const auto& file : level.lists) {
            for (const auto& id : listed_ids(file, "Added Associations", mime_type))
                if (!removed.count(id) && installed(where, id)) return id;
            for (auto& id : listed_ids(file, "Removed Associations", mime_type)) removed.insert(std::move(id));
        }
        if (level.cache)
            for (const auto& id : listed_ids(*level.cache, "MIME Cache", mime_type))
                if (!removed.count(id) && installed(where, id)) return id;
    }
    return std::nullopt;
}

}  // namespace orvia::shell::deep_link
