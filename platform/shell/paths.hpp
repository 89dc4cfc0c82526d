#pragma once
// Per-user folders, one resolver for every subsystem (XDG base and user directories):
//   home_dir        $HOME, else the password database's entry of this user
//   config_home     $XDG_CONFIG_HOME (default ~/.config); data_home, cache_home, bin_home alike
//   app_data_dir    data_home/<identifier>; app_config_dir, app_cache_dir alike
//   app_log_dir     app_data_dir/logs
//   auth_file       app_data_dir/auth.json, the sign-in store the agent and the sign-in server share
//   user_dir        "XDG_MUSIC_DIR" and its kin, from user-dirs.dirs in config_home
//   resource_dir    the builder's folder, else $ORVIA_RESOURCE_DIR, else beside the executable:
//                   <prefix>/lib/orvia for an installed <prefix>/bin/orvia, a build's own folder
// A relative XDG value is ignored, as the XDG specification asks. A relative resource folder is
// refused: resolved against the working folder it would change with it, and the asset scope
// would admit whatever folder the program was started from. Values are read afresh on every
// call; nothing is created.
//
//   PathResolver paths("app.orvia");
//   auto store = ORVIA_TRY(paths.app_data_dir()) / "settings.json";

#include "platform/base/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvia::shell {

// The resource folder of the program at `executable` (an absolute path): "../lib/orvia" from a
// "bin" folder, else the program's own folder (a build tree).
std::filesystem::path resource_dir_for_program(const std::filesystem::path& executable);

class PathResolver {
public:
    // One environment variable's value, none when it is unset. Tests pass a table of their own.
    using Environment = std::function<std::optional<std::string>(std::string_view)>;
    static Environment process_environment();

    explicit PathResolver(std::string identifier, std::optional<std::filesystem::path> resource_dir = std::nullopt,
                          Environment environment = process_environment());

    [[nodiscard]] Result<std::filesystem::path> home_dir() const;
    [[nodiscard]] Result<std::filesystem::path> config_home() const;
    [[nodiscard]] Result<std::filesystem::path> data_home() const;
    [[nodiscard]] Result<std::filesystem::path> cache_home() const;
    [[nodiscard]] Result<std::filesystem::path> bin_home() const;
    [[nodiscard]] Result<std::filesystem::path> font_dir() const;  // data_home/fonts
    [[nodiscard]] Result<std::filesystem::path> runtime_dir() const;  // $XDG_RUNTIME_DIR only
    // `variable` such as "XDG_DOCUMENTS_DIR": the environment's absolute value, else the line of
    // user-dirs.dirs. A folder not listed there, or "disabled" by naming the home, is not known.
    [[nodiscard]] Result<std::filesystem::path> user_dir(std::string_view variable) const;

    [[nodiscard]] Result<std::filesystem::path> app_data_dir() const;
    [[nodiscard]] Result<std::filesystem::path> app_config_dir() const;
    [[nodiscard]] Result<std::filesystem::path> app_cache_dir() const;
    [[nodiscard]] Result<std::filesystem::path> app_log_dir() const;
    [[nodiscard]] Result<std::filesystem::path> auth_file() const;
    [[nodiscard]] Result<std::filesystem::path> resource_dir() const;
    // $TMPDIR when absolute, else "/tmp".
    std::filesystem::path temp_dir() const;

    const std::string& identifier() const noexcept { return m_identifier; }

private:
    std::optional<std::filesystem::path> absolute(std::string_view variable) const;
    Result<std::filesystem::path> base(const char* variable, const char* fallback) const;
    Result<std::filesystem::path> app_folder(Result<std::filesystem::path> base) const;

    std::string m_identifier;
    std::optional<std::filesystem::path> m_resource_dir;
    Environment m_environment;
};

}  // namespace orvia::shell
