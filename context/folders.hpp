#pragma once
// The per-user folder variables of the asset-protocol scope ("$HOME", "$APPDATA", ...) on Linux,
// after the XDG base-directory and user-directory conventions. The environment is passed in, so
// that a test can give the resolver a home of its own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvia::context {

class FolderResolver {
public:
    using Environment = std::function<std::optional<std::string>(std::string_view)>;

    // `identifier` names the application folders; `resource_folder` is the install's resource folder.
    FolderResolver(Environment environment, std::string identifier, std::string resource_folder);

    // The process environment.
    static Environment process_environment();

    // One of the 23 folder variables ("$APP" and "$LOG" are not).
    static bool is_variable(std::string_view name) noexcept;

    // The folder of a variable such as "$HOME", or none when it is unknown or cannot be resolved here.
    std::optional<std::string> resolve(std::string_view variable) const;

private:
    std::optional<std::string> env_path(std::string_view name) const;  // absolute values only
    std::optional<std::string> home() const;
    std::optional<std::string> xdg_home(std::string_view name, std::string_view fallback) const;
    std::optional<std::string> user_dir(std::string_view name) const;

    Environment m_env;
    std::string m_identifier;
    std::string m_resource_folder;
};

}  // namespace orvia::context
