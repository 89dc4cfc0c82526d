/*
 * Works out per-user and per-application folders from environment variables, falling back to the
 * password database, user-dirs.dirs or the executable's location. Most variables pass through
 * absolute(), where an unset, empty or relative value counts as none. The XDG homes share base(),
 * and app_folder() puts the identifier below one of them. Failures travel up to the caller as
 * Results.
 */
#include "platform/shell/paths.hpp"

#include "platform/fs/read_user_file.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

namespace orvia::shell {

namespace fs = std::filesystem;

namespace {

// user-dirs.dirs holds a dozen short lines; anything larger is not that file.
constexpr std::size_t USER_DIRS_MAX_BYTES = 64 * 1024;

Result<fs::path> password_database_home() {
    // sysconf gives -1 when the system states no limit, so 16384 bytes stand in for it.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry and then leaves `found` null, so both
    // are tested. pw_dir points into `buffer`, so the path must be copied out before returning.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return fail("home folder not found");
}

}  // namespace

PathResolver::Environment PathResolver::process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminating NUL, which a string_view does not promise, hence the copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

PathResolver::PathResolver(std::string identifier, std::optional<fs::path> resource_dir, Environment environment)
    : m_identifier(std::move(identifier)),
      m_resource_dir(std::move(resource_dir)),
      m_environment(environment ? std::move(environment) : process_environment()) {}

std::optional<fs::path> PathResolver::absolute(std::string_view variable) const {
    auto value = m_environment(variable);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return fs::path(*value);
}

Result<fs::path> PathResolver::home_dir() const {
    if (auto home = absolute("HOME")) return *home;
    return password_database_home();
}

Result<fs::path> PathResolver::base(const char* variable, const char* fallback) const {
    // With HOME=/home/u and XDG_DATA_HOME unset or "data", data_home() gives /home/u/.local/share.
    if (auto base = absolute(variable)) return *base;
    auto home = home_dir();
    if (!home) return fail(std::string("cannot resolve the folder: neither ") + variable +
                           " nor the home folder is known");
    return *home / fallback;
}

Result<fs::path> PathResolver::config_home() const { return base("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> PathResolver::data_home() const { return base("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> PathResolver::cache_home() const { return base("XDG_CACHE_HOME", ".cache"); }
Result<fs::path> PathResolver::bin_home() const { return base("XDG_BIN_HOME", ".local/bin"); }
Result<fs::path> PathResolver::font_dir() const { return ORVIA_TRY(data_home()) / "fonts"; }

Result<fs::path> PathResolver::runtime_dir() const {
    if (auto runtime = absolute("XDG_RUNTIME_DIR")) return *runtime;
    return fail("XDG_RUNTIME_DIR is not set to an absolute folder");
}

// Lines such as XDG_MUSIC_DIR="$HOME/Music"; the file is written by xdg-user-dirs-update.
Result<fs::path> PathResolver::user_dir(std::string_view variable) const {
    if (auto value = absolute(variable)) return *value;
    const auto home = ORVIA_TRY(home_dir());
    const auto file = ORVIA_TRY(config_home()) / "user-dirs.dirs";
    auto text = files::read_user_file(file, USER_DIRS_MAX_BYTES);
    if (!text) return fail(file.string() + ": " + text.error().message);
    std::istringstream lines(*text);
    std::string line;
    const std::string prefix = std::string(variable) + "=\"";
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (value.rfind("$HOME", 0) == 0) value = home.string() + value.substr(5);
        // The first well-formed line for the variable decides: a relative or empty value ends the
        // search, and later duplicates are not consulted.
        if (value.empty() || value.front() != '/') break;
        if (value == home.string() || value == home.string() + "/") break;  // "disabled" by convention
        return fs::path(value);
    }
    return fail(std::string(variable) + " is not set");
}

Result<fs::path> PathResolver::app_folder(Result<fs::path> base) const {
    // The identifier must be exactly one path component. An empty one or "." would name the shared
    // base folder itself, ".." its parent, and a leading "/" would replace the base altogether.
    // This test comes before `base` is unwrapped, so a bad identifier is reported first.
    if (m_identifier.empty() || m_identifier.find('/') != std::string::npos || m_identifier == "." ||
        m_identifier == "..")
        return fail("invalid application identifier `" + m_identifier + "`");
    return ORVIA_TRY(std::move(base)) / m_identifier;
}

Result<fs::path> PathResolver::app_data_dir() const { return app_folder(data_home()); }
Result<fs::path> PathResolver::app_config_dir() const { return app_folder(config_home()); }
Result<fs::path> PathResolver::app_cache_dir() const { return app_folder(cache_home()); }
Result<fs::path> PathResolver::app_log_dir() const { return ORVIA_TRY(app_data_dir()) / "logs"; }
Result<fs::path> PathResolver::auth_file() const { return ORVIA_TRY(app_data_dir()) / "auth.json"; }

Result<fs::path> PathResolver::resource_dir() const {
    if (m_resource_dir) {
        if (!m_resource_dir->is_absolute())
            return fail("the resource folder must be an absolute path, not `" + m_resource_dir->string() + "`");
        return *m_resource_dir;
    }
    // Read directly instead of through absolute(), which would turn a relative value into none and
    // silently fall through to the executable's folder. An empty value counts as unset.
    if (auto overridden = m_environment("ORVIA_RESOURCE_DIR"); overridden && !overridden->empty()) {
        if (overridden->front() != '/')
            return fail("ORVIA_RESOURCE_DIR must be an absolute path, not `" + *overridden + "`");
        return fs::path(*overridden);
    }
    std::error_code error;
    // The kernel's link names the running program whatever the working folder or argv[0]; the
    // error_code overload reports failure without throwing.
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail("cannot find the executable: " + error.message());
    return resource_dir_for_program(exe);
}

fs::path resource_dir_for_program(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    // ORVIA_LIB_INSTALL_DIR ("lib/orvia"): where the install rules put the resource folder.
    if (folder.filename() == "bin") return folder.parent_path() / ORVIA_LIB_INSTALL_DIR;
    return folder;
}

fs::path PathResolver::temp_dir() const {
    if (auto temp = absolute("TMPDIR")) return *temp;
    return "/tmp";
}

}  // namespace orvia::shell
