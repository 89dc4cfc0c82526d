#pragma once
// Names that the shell fixes between the interface and the program, for every layer that writes
// them (the shell, its backends and web process modules, the application context). Header only,
// so that a module loaded into the web process can use it without linking the shell.

#include <cstddef>
#include <string_view>

namespace orvia::shell {

// What plugin command names ("plugin:<plugin>|<command>") and typed plugin events
// ("plugin:<plugin>:<event>") start with.
inline constexpr std::string_view PLUGIN_PREFIX = "plugin:";

// The URL scheme of local files served to the application's own pages ("asset://localhost/...").
inline constexpr const char* ASSET_SCHEME = "asset";

// True when `url` is under ASSET_SCHEME, whatever the case of the scheme's letters.
constexpr bool is_asset_url(std::string_view url) noexcept {
    const std::string_view scheme = ASSET_SCHEME;
    if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if ((url[i] | 0x20) != scheme[i]) return false;  // the scheme has letters only
    return true;
}

}  // namespace orvia::shell
