#pragma once
// The per-user folder variables of the asset-protocol scope ("$HOME", "$APPDATA", ...): each name
// is mapped onto the shell's folder resolver, which alone knows how a folder is found.

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/paths.hpp"

namespace orvia::context {

class FolderResolver {
public:
    explicit FolderResolver(shell::PathResolver paths) : m_paths(std::move(paths)) {}

    // One of the 23 folder variables ("$APP" and "$LOG" are not).
    static bool is_variable(std::string_view name) noexcept;

    // The folder of a variable such as "$HOME", or none when it is unknown or cannot be resolved here.
    std::optional<std::string> resolve(std::string_view variable) const;

private:
    shell::PathResolver m_paths;
};

}  // namespace orvia::context
