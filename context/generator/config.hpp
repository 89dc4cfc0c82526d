#pragma once
// Build step of the configuration: the configured document is checked here, so that a value that
// would fail when the context is built fails the build instead.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace orvia::context::gen {

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release, build;
};

// Strict SemVer 2.0.0.
Result<SemanticVersion> parse_semantic_version(const std::string& text);

// Checks every setting the program relies on: identity texts, the version, the development URL,
// the asset-scope patterns, the updater endpoint and key.
Result<SemanticVersion> check_configuration(const nlohmann::json& doc);

struct Icon {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

Result<Icon> decode_png(const std::filesystem::path& path);

}  // namespace orvia::context::gen
