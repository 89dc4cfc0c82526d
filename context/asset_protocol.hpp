#pragma once
// The "asset" protocol: local files for the application's own pages, within the asset-protocol
// scope. Paths are resolved (symbolic links, "..") before the scope is consulted, and folder
// names are matched literally, whatever glob characters they hold.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/folders.hpp"
#include "context/glob.hpp"
#include "platform/base/result.hpp"

namespace orvia::context {

struct AssetScopeSettings {
    std::vector<std::string> allow;  // "$HOME/**", ...
    std::vector<std::string> deny;
    bool require_literal_leading_dot = false;
};

class AssetScope {
public:
    // A pattern whose folder variable cannot be resolved is dropped; one that does not compile fails.
    [[nodiscard]] static Result<AssetScope> resolve(const AssetScopeSettings& settings, const FolderResolver& folders);

    // `path` must already be canonical.
    bool allows(std::string_view path) const noexcept;

    const std::vector<GlobPattern>& allowed() const noexcept { return m_allow; }

private:
    std::vector<GlobPattern> m_allow;
    std::vector<GlobPattern> m_deny;
};

struct AssetRequest {
    std::string_view path;          // the URL path, still percent-encoded: "/home/me/a%20b.png"
    bool from_own_page = false;     // the calling page is one of the application's own
    std::optional<std::string_view> range;  // the Range header, if any
};

struct AssetResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> log_warning;  // for the shell's log
};

AssetResponse serve_asset(const AssetScope& scope, const AssetRequest& request);

}  // namespace orvia::context
