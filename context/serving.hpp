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

// Percent-decodes a URL path; invalid UTF-8 becomes U+FFFD.
// Decodes %XX escapes into bytes, without any UTF-8 repair (file names are bytes); a malformed
// escape stays as it is.
std::string percent_decode_bytes(std::string_view text);
std::string percent_decode_path(std::string_view path);

// `url_path` is the path of the requested URL, still percent-encoded, without query or fragment.
// `policy` is the configured content security policy, if any.
[[nodiscard]] Result<ServedAsset> serve_app_request(const AssetTable& table, std::string_view url_path,
                                                    const std::optional<std::string>& policy = std::nullopt);

}  // namespace orvia::context
