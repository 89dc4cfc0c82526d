/*
 * Builds an asset table over data that the linker supplies.
 */
#include "context/test_assets.hpp"

namespace orvia::context {
namespace generated {
extern const AssetTableData test_assets;
}

AssetTable test_asset_table() noexcept { return AssetTable(generated::test_assets); }

}  // namespace orvia::context
