/*
 * Turns a front-end folder into the table of compressed assets that the program carries.
 * build_asset_table first lists the files and sorts them by key, then reads, classifies, hashes
 * and compresses each one, and at last reorders them to fit the perfect hash. A failure at any
 * stage gives up the whole table, so no partial result is returned.
 */
#include "context/generator/assets.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>

#include <brotli/encode.h>

#include "context/mime.hpp"

namespace orvia::context::gen {

namespace {

// The lead byte gives the length of the sequence, and the bytes after it must have the form
// 10xxxxxx. For 0xC3 0xA9, 0xC3 >> 5 is 0x6, so n is 2, and 0xA9 & 0xC0 is 0x80, so the pair
// passes. A stray continuation byte gives n = 0, and a sequence cut off by the end is refused
// before it is read.
bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
        i += n;
    }
    return true;
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path.string());
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// size goes in as the room available and comes back as the bytes written, so the buffer starts at
// the upper bound and is cut down afterwards.
Result<std::vector<std::uint8_t>> compress(const std::vector<std::uint8_t>& bytes, int quality) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &size, out.data()))
        return fail("brotli compression failed");
    out.resize(size);
    return out;
}

// An opening script tag without a src attribute counts as inline, even when its body is empty.
// Letter case does not matter.
bool has_inline_script(const std::vector<std::uint8_t>& html) {
    static const std::regex script_tag(R"(<script\b([^>]*)>)", std::regex::icase);
    static const std::regex src_attribute(R"(\bsrc\s*=)", std::regex::icase);
    const std::string text(html.begin(), html.end());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), script_tag); it != std::sregex_iterator(); ++it)
        if (!std::regex_search((*it)[1].str(), src_attribute)) return true;
    return false;
}

}  // namespace

std::string csp_sha256(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    // The 32 digest bytes become 44 base64 characters, and EVP_EncodeBlock adds a zero byte that n
    // does not count, so 45 of the 64 bytes are used.
    unsigned char text[64];
    const int n = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n)) + "'";
}

Result<BuiltAssetTable> build_asset_table(const std::filesystem::path& folder, int quality,
                                          const std::vector<std::string>& left_out) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return fail("front-end folder not found: " + folder.string());
    std::vector<std::pair<std::string, fs::path>> files;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Only the top level is compared: with "docs" left out, "docs/" is skipped but "app/docs/"
        // stays. Without turning recursion off, the continue would skip the folder's own entry and
        // still walk into it.
        if (it.depth() == 0 && it->is_directory(ec) &&
            std::find(left_out.begin(), left_out.end(), it->path().filename().string()) != left_out.end()) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;  // symlinks are not followed
        const std::string relative = it->path().lexically_relative(folder).generic_string();
        if (!valid_utf8(relative)) return fail("file name is not UTF-8: " + it->path().string());
        files.emplace_back("/" + relative, it->path());
    }
    if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
    // Directory order depends on the file system; sorting gives build_phf the same key order for
    // the same files.
    std::sort(files.begin(), files.end());

    std::vector<BuiltAsset> assets;
    std::vector<std::string> keys;
    for (const auto& [key, path] : files) {
        auto bytes = ORVIA_TRY(read_file(path));
        BuiltAsset asset;
        asset.key = key;
        asset.mime_type = std::string(mime_type_for(key));
        asset.is_page = asset.mime_type == "text/html";
        asset.is_script = asset.mime_type == "text/javascript";
        if (asset.is_page && has_inline_script(bytes))
            return fail("inline script in " + key + ": scripts must be files of their own");
        // The hash is taken from the uncompressed bytes, because a browser compares it with the
        // script after decoding.
        if (asset.is_script) asset.script_hash = csp_sha256(bytes);
        asset.compressed = ORVIA_TRY(compress(bytes, quality));
        keys.push_back(key);
        assets.push_back(std::move(asset));
    }
    auto layout = ORVIA_TRY(build_phf(keys));
    BuiltAssetTable table;
    table.key = layout.key;
    table.displacements = std::move(layout.displacements);
    // order[index] is the position in the sorted list of the asset that belongs in slot index: an
    // order of 2, 0, 1 puts the third file first. Each asset is moved out, so order must name it
    // just once, and its hash is copied before the move.
    for (std::size_t index = 0; index < layout.order.size(); ++index) {
        BuiltAsset& asset = assets[layout.order[index]];
        if (asset.is_script) table.script_hashes.push_back(asset.script_hash);
        table.entries.push_back(std::move(asset));
    }
    return table;
}

}  // namespace orvia::context::gen
