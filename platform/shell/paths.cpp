#include "platform/shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace orvia::shell {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

PathResolver::PathResolver(std::string identifier, std::optional<fs::path> resource_dir)
    : m_identifier(std::move(identifier)), m_resource_dir(std::move(resource_dir)) {}

Result<fs::path> PathResolver::home_dir() const {
    if (auto home = absolute_env("HOME")) return *home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return fail("home folder not found");
}

Result<fs::path> PathResolver::xdg(const char* variable, const char* fallback) const {
    if (m_identifier.empty() || m_identifier.find('/') != std::string::npos || m_identifier == "." ||
        m_identifier == "..")
        return fail("invalid application identifier `" + m_identifier + "`");
    if (auto base = absolute_env(variable)) return *base / m_identifier;
    auto home = home_dir();
    if (!home) return fail(std::string("cannot resolve the folder: neither ") + variable +
                           " nor the home folder is known");
    return *home / fallback / m_identifier;
}

Result<fs::path> PathResolver::app_data_dir() const { return xdg("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> PathResolver::app_config_dir() const { return xdg("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> PathResolver::app_cache_dir() const { return xdg("XDG_CACHE_HOME", ".cache"); }
Result<fs::path> PathResolver::app_log_dir() const {
    auto data = ORVIA_TRY(app_data_dir());
    return data / "logs";
}

Result<fs::path> PathResolver::resource_dir() const {
    if (m_resource_dir) return *m_resource_dir;
    if (auto overridden = absolute_env("ORVIA_RESOURCE_DIR")) return *overridden;
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail("cannot find the executable: " + error.message());
    return exe.parent_path();
}

fs::path PathResolver::temp_dir() const {
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : temp;
}

}  // namespace orvia::shell
