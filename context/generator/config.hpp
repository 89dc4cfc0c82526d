#pragma once
// Build step of the configuration: the configured document is checked here, so that a value that
// would fail when the context is built fails the build instead.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/semver/semver.hpp"

namespace orvia::context::gen {

// Checks every setting the program relies on: identity texts, the version, the development URL,
// the asset-scope patterns, the updater endpoint and key.
Result<semver::Version> check_configuration(const nlohmann::json& doc);

struct Icon {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

Result<Icon> decode_png(const std::filesystem::path& path);

}  // namespace orvia::context::gen
