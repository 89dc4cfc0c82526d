#pragma once
// Build step of the asset table: every regular file under the front-end folder, compressed,
// hashed for the content security policy and laid out in a perfect hash.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "context/phf.hpp"
#include "platform/base/result.hpp"

namespace orvia::context::gen {

struct BuiltAsset {
    std::string key;
    std::vector<std::uint8_t> compressed;
    std::string mime_type;
    bool is_page = false;
    bool is_script = false;
    std::string script_hash;  // "'sha256-...'" for scripts
};

struct BuiltAssetTable {
    std::uint64_t key = 0;
    std::vector<Displacement> displacements;
    std::vector<BuiltAsset> entries;  // in index order
    std::vector<std::string> script_hashes;  // one per script, in index order
};

// Fails on a file name that is not UTF-8, and on a page with an inline script (the policy's
// page-hash list is kept empty: scripts live in files of their own). A folder directly under
// `folder` named in `left_out` is not part of the table.
Result<BuiltAssetTable> build_asset_table(const std::filesystem::path& folder, int quality = 11,
                                          const std::vector<std::string>& left_out = {});

// The CSP form of a SHA-256 digest of `bytes`.
std::string csp_sha256(const std::vector<std::uint8_t>& bytes);

}  // namespace orvia::context::gen
