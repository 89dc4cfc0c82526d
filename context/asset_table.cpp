/*
 * Looks up embedded files and script hashes by perfect hash and decompresses files on request.
 * Both lookups use the same map key but separate displacement and entry arrays, and both confirm
 * the stored name afterwards. Loading by path goes through get and then the overload that runs the
 * Brotli decoder.
 */
#include "context/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace orvia::context {

const Asset* AssetTable::get(std::string_view path) const noexcept {
    const auto& d = *m_data;
    if (d.displacements.empty() || d.entries.empty()) return nullptr;
    const Asset& entry = d.entries[phf_index(phf_hash(path, d.key), d.displacements, d.entries.size())];
    // The hash gives an index for any string, including unknown paths, so only this comparison
    // tells a hit from a miss.
    return entry.key == path ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetTable::load(std::string_view path) const {
    const Asset* asset = get(path);
    if (!asset) return std::nullopt;
    return load(*asset);
}

std::optional<std::vector<std::uint8_t>> AssetTable::load(const Asset& asset) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(asset.compressed.size());
    constexpr std::size_t CHUNK_BYTES = 4096;
    std::uint8_t buffer[CHUNK_BYTES];
    std::size_t consumed = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    while (true) {
        // Input is offered in pieces: 10000 compressed bytes go in as 4096, 4096 and 1808 if each
        // is fully consumed.
        const std::size_t offered = std::min(CHUNK_BYTES, asset.compressed.size() - consumed);
        std::size_t available_in = offered;
        const std::uint8_t* next_in = asset.compressed.data() + consumed;
        // Drains all pending output through the fixed buffer before more input is offered.
        do {
            std::size_t available_out = CHUNK_BYTES;
            std::uint8_t* next_out = buffer;
            result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                                   nullptr);
            out.insert(out.end(), buffer, next_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        consumed += offered - available_in;
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || consumed == asset.compressed.size()) break;
    }
    BrotliDecoderDestroyInstance(state);
    // A truncated stream runs out of input while the decoder still wants more, so it ends here as
    // none, and the partial output is dropped.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

ScriptHashes AssetTable::script_hashes(std::string_view page) const noexcept {
    const auto& d = *m_data;
    ScriptHashes out{d.global_script_hashes, {}};
    if (!d.page_displacements.empty() && !d.page_entries.empty()) {
        const auto& entry =
            d.page_entries[phf_index(phf_hash(page, d.key), d.page_displacements, d.page_entries.size())];
        if (entry.page == page) out.page = entry.hashes;
    }
    return out;
}

}  // namespace orvia::context
