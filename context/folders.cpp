#include "context/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace orvia::context {

FolderResolver::FolderResolver(Environment environment, std::string identifier, std::string resource_folder)
    : m_env(std::move(environment)), m_identifier(std::move(identifier)), m_resource_folder(std::move(resource_folder)) {}

FolderResolver::Environment FolderResolver::process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

std::optional<std::string> FolderResolver::env_path(std::string_view name) const {
    auto value = m_env(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return value;
}

std::optional<std::string> FolderResolver::home() const {
    if (auto h = env_path("HOME")) return h;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::string(found->pw_dir);
    return std::nullopt;
}

std::optional<std::string> FolderResolver::xdg_home(std::string_view name, std::string_view fallback) const {
    if (auto v = env_path(name)) return v;
    if (auto h = home()) return *h + "/" + std::string(fallback);
    return std::nullopt;
}

// XDG user directories come from "user-dirs.dirs" in the configuration folder, lines such as
// XDG_MUSIC_DIR="$HOME/Music"; a directory that is not listed there is not known.
std::optional<std::string> FolderResolver::user_dir(std::string_view name) const {
    if (auto v = env_path(name)) return v;
    const auto config = xdg_home("XDG_CONFIG_HOME", ".config");
    const auto h = home();
    if (!config || !h) return std::nullopt;
    std::ifstream in(*config + "/user-dirs.dirs");
    std::string line;
    const std::string prefix = std::string(name) + "=\"";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (value.rfind("$HOME", 0) == 0) value = *h + value.substr(5);
        if (value.empty() || value.front() != '/') return std::nullopt;
        if (value == *h || value == *h + "/") return std::nullopt;  // "disabled" by convention
        return value;
    }
    return std::nullopt;
}

bool FolderResolver::is_variable(std::string_view name) noexcept {
    static constexpr std::string_view k_variables[] = {
        "$AUDIO",    "$CACHE",  "$CONFIG",   "$DATA",   "$LOCALDATA", "$DOCUMENT",  "$DOWNLOAD", "$PICTURE",
        "$PUBLIC",   "$VIDEO",  "$RESOURCE", "$TEMP",   "$APPCONFIG", "$APPDATA",   "$APPLOCALDATA",
        "$APPCACHE", "$APPLOG", "$DESKTOP",  "$EXE",    "$FONT",      "$HOME",      "$RUNTIME", "$TEMPLATE"};
    for (auto v : k_variables)
        if (v == name) return true;
    return false;
}

std::optional<std::string> FolderResolver::resolve(std::string_view variable) const {
    const std::string app = "/" + m_identifier;
    if (variable == "$HOME") return home();
    if (variable == "$CACHE") return xdg_home("XDG_CACHE_HOME", ".cache");
    if (variable == "$CONFIG") return xdg_home("XDG_CONFIG_HOME", ".config");
    if (variable == "$DATA" || variable == "$LOCALDATA") return xdg_home("XDG_DATA_HOME", ".local/share");
    if (variable == "$EXE") return xdg_home("XDG_BIN_HOME", ".local/bin");
    if (variable == "$FONT") {
        auto data = xdg_home("XDG_DATA_HOME", ".local/share");
        return data ? std::optional(*data + "/fonts") : std::nullopt;
    }
    if (variable == "$RUNTIME") return env_path("XDG_RUNTIME_DIR");
    if (variable == "$AUDIO") return user_dir("XDG_MUSIC_DIR");
    if (variable == "$DESKTOP") return user_dir("XDG_DESKTOP_DIR");
    if (variable == "$DOCUMENT") return user_dir("XDG_DOCUMENTS_DIR");
    if (variable == "$DOWNLOAD") return user_dir("XDG_DOWNLOAD_DIR");
    if (variable == "$PICTURE") return user_dir("XDG_PICTURES_DIR");
    if (variable == "$PUBLIC") return user_dir("XDG_PUBLICSHARE_DIR");
    if (variable == "$TEMPLATE") return user_dir("XDG_TEMPLATES_DIR");
    if (variable == "$VIDEO") return user_dir("XDG_VIDEOS_DIR");
    if (variable == "$RESOURCE") {
        if (m_resource_folder.empty() || m_resource_folder.front() != '/') return std::nullopt;
        return m_resource_folder;
    }
    if (variable == "$TEMP") {
        if (auto t = env_path("TMPDIR")) return t;
        return std::string("/tmp");
    }
    if (variable == "$APPCONFIG") {
        auto c = xdg_home("XDG_CONFIG_HOME", ".config");
        return c ? std::optional(*c + app) : std::nullopt;
    }
    if (variable == "$APPDATA" || variable == "$APPLOCALDATA") {
        auto d = xdg_home("XDG_DATA_HOME", ".local/share");
        return d ? std::optional(*d + app) : std::nullopt;
    }
    if (variable == "$APPCACHE") {
        auto c = xdg_home("XDG_CACHE_HOME", ".cache");
        return c ? std::optional(*c + app) : std::nullopt;
    }
    if (variable == "$APPLOG") {
        // The log folder of this program lives in its data folder.
        auto d = xdg_home("XDG_DATA_HOME", ".local/share");
        return d ? std::optional(*d + app + "/logs") : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace orvia::context
