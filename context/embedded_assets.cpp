/*
 * Builds the asset table over the data generated into the program.
 */
#include "context/asset_table.hpp"
#include "context/generated_data.hpp"

namespace orvia::context {

AssetTable AssetTable::embedded() noexcept { return AssetTable(generated::assets); }

}  // namespace orvia::context
