#pragma once
// The embedded web-interface assets: every file of the interface, Brotli-compressed when the
// program is built, found through a perfect hash. The table refers to the program's read-only
// data in place; a lookup allocates nothing, and only load() decompresses (anew on every call).
//
//   const auto table = AssetTable::embedded();
//   if (const auto* asset = table.get("/index.html")) use(asset->mime_type, table.load(*asset));

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "context/phf.hpp"

namespace orvia::context {

// One stored file, as the generator lays it out in static data.
struct Asset {
    std::string_view key;            // absolute path within the interface: "/assets/main.js"
    std::span<const std::uint8_t> compressed;  // one complete Brotli stream
    std::string_view mime_type;
    bool is_page = false;            // an HTML page: the one kind of response a policy header goes on
};

// Script hash of a content security policy: "'sha256-<base64>'".
struct ScriptHash {
    enum class Kind { Script, Style };
    Kind kind = Kind::Script;
    std::string_view text;
};

struct PageScriptHashes {
    std::string_view page;
    std::span<const ScriptHash> hashes;
};

// The static layout; the generator emits one, tests build their own.
struct AssetTableData {
    std::uint64_t key = 0;
    std::span<const Displacement> displacements;
    std::span<const Asset> entries;  // each at the index its key hashes to
    std::span<const ScriptHash> global_script_hashes;
    std::span<const Displacement> page_displacements;  // same map key
    std::span<const PageScriptHashes> page_entries;
};

struct ScriptHashes {
    std::span<const ScriptHash> global;
    std::span<const ScriptHash> page;
};

class AssetTable {
public:
    explicit AssetTable(const AssetTableData& data) noexcept : m_data(&data) {}

    // The table compiled into this program.
    static AssetTable embedded() noexcept;

    // Exact, case-sensitive lookup; nullptr when the path is no key.
    [[nodiscard]] const Asset* get(std::string_view path) const noexcept;

    // The file's bytes, or none when the stored value is not a valid Brotli stream.
    [[nodiscard]] static std::optional<std::vector<std::uint8_t>> load(const Asset& asset);
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> load(std::string_view path) const;

    // Every stored entry, compressed, in table (index) order.
    std::span<const Asset> entries() const noexcept { return m_data->entries; }

    // The hashes a policy for `page` would list: the global ones and the page's own.
    ScriptHashes script_hashes(std::string_view page) const noexcept;

    const AssetTableData& data() const noexcept { return *m_data; }

private:
    const AssetTableData* m_data;
};

}  // namespace orvia::context
