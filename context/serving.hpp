#pragma once
// How the shell answers a page's request under the application's own scheme from the asset table:
// every path that names no asset gets the interface's page, so the interface routes its own paths
// ("/main", "/indicator").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.hpp"
#include "platform/base/result.hpp"

namespace orvia::context {

struct ServedAsset {
    std::string key;  // the asset that answered: "/index.html" for "/main"
    std::string_view mime_type;
    std::vector<std::uint8_t> body;
    std::optional<std::string> content_security_policy;  // set only when the configuration has a policy
};

// Percent-decodes a URL path; each byte that is not part of valid UTF-8 becomes one U+FFFD.
std::string percent_decode_path(std::string_view path);

// `url_path` is the path of the requested URL, still percent-encoded, without query or fragment.
// `policy` is the configured content security policy, if any.
[[nodiscard]] Result<ServedAsset> serve_app_request(const AssetTable& table, std::string_view url_path,
                                                    const std::optional<std::string>& policy = std::nullopt);

}  // namespace orvia::context
