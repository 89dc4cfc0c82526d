#pragma once
// Per-user folders, one resolver for every subsystem (XDG base directories):
//   app_data_dir    $XDG_DATA_HOME/<identifier>    (default ~/.local/share/<identifier>)
//   app_config_dir  $XDG_CONFIG_HOME/<identifier>  (default ~/.config/<identifier>)
//   app_cache_dir   $XDG_CACHE_HOME/<identifier>   (default ~/.cache/<identifier>)
//   app_log_dir     app_data_dir/logs
//   resource_dir    the executable's folder, or the override (ORVIA_RESOURCE_DIR, or the builder's)
// A relative XDG value is ignored, as the XDG specification asks. Values are read afresh on
// every call; nothing is created.

#include "platform/base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace orvia::shell {

class PathResolver {
public:
    explicit PathResolver(std::string identifier,
                          std::optional<std::filesystem::path> resource_dir = std::nullopt);

    [[nodiscard]] Result<std::filesystem::path> home_dir() const;
    [[nodiscard]] Result<std::filesystem::path> app_data_dir() const;
    [[nodiscard]] Result<std::filesystem::path> app_config_dir() const;
    [[nodiscard]] Result<std::filesystem::path> app_cache_dir() const;
    [[nodiscard]] Result<std::filesystem::path> app_log_dir() const;
    [[nodiscard]] Result<std::filesystem::path> resource_dir() const;
    std::filesystem::path temp_dir() const;

private:
    Result<std::filesystem::path> xdg(const char* variable, const char* fallback) const;
    std::string m_identifier;
    std::optional<std::filesystem::path> m_resource_dir;
};

}  // namespace orvia::shell
