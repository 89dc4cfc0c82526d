#pragma once
// What the generator writes into the program (generated/context/*.cpp): checked and resolved at
// build time, read in place at start. Internal to context/.

#include <cstdint>
#include <span>
#include <string_view>

#include "context/asset_table.hpp"

namespace orvia::context::generated {

// The configuration document, the expanded permission table and the resolved capability set,
// as JSON texts that the generator wrote and checked.
extern const std::string_view configuration_json;
extern const std::string_view permissions_json;
extern const std::string_view capabilities_json;

extern const std::string_view package_description;
extern const std::string_view package_authors;
extern const std::string_view package_crate_name;

extern const std::span<const std::uint8_t> icon_rgba;
extern const std::uint32_t icon_width;
extern const std::uint32_t icon_height;
extern const std::span<const std::uint8_t> icon_png;  // the same icon, encoded
extern const std::span<const std::uint8_t> tray_icon_png;  // 256x256 PNG; empty when none was given

extern const bool development_build;

extern const AssetTableData assets;

}  // namespace orvia::context::generated
