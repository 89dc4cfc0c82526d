#pragma once
// The web interface with its self-test pages (web/selftest), for test programs only: the
// program's own table (AssetTable::embedded) leaves them out.
//
//   auto context = orvia::context::build_app_context(orvia::context::test_asset_table());

#include "context/asset_table.hpp"

namespace orvia::context {

AssetTable test_asset_table() noexcept;

}  // namespace orvia::context
