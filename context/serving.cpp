#include "context/serving.hpp"

#include <array>

namespace orvia::context {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xc0) != 0x80) return 0;
    if (n == 2 && c < 0xc2) return 0;                                          // overlong
    if (n == 3 && c == 0xe0 && b(i + 1) < 0xa0) return 0;                       // overlong
    if (n == 3 && c == 0xed && b(i + 1) >= 0xa0) return 0;                      // surrogate
    if (n == 4 && ((c == 0xf0 && b(i + 1) < 0x90) || c > 0xf4 || (c == 0xf4 && b(i + 1) >= 0x90))) return 0;
    return n;
}

}  // namespace

std::string percent_decode_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string percent_decode_path(std::string_view path) {
    const std::string bytes = percent_decode_bytes(path);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (const std::size_t n = utf8_sequence(bytes, i)) {
            out.append(bytes, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

Result<ServedAsset> serve_app_request(const AssetTable& table, std::string_view url_path,
                                      const std::optional<std::string>& policy) {
    if (!url_path.empty() && url_path.back() == '/') url_path.remove_suffix(1);
    std::string path = percent_decode_path(url_path);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                "/index.html"};
    for (const auto& key : candidates) {
        const Asset* asset = table.get(key);
        if (!asset) continue;
        auto body = AssetTable::load(*asset);
        if (!body) continue;  // an undecodable value counts as missing
        ServedAsset out{key, asset->mime_type, std::move(*body), std::nullopt};
        if (asset->is_page && policy) {
            std::string header = *policy;
            const ScriptHashes hashes = table.script_hashes(key);
            std::string sources;
            for (const auto& list : {hashes.global, hashes.page})
                for (const auto& hash : list) sources += " " + std::string(hash.text);
            if (!sources.empty()) header += "; script-src 'self'" + sources;
            out.content_security_policy = std::move(header);
        }
        return out;
    }
    return fail("asset not found: " + path);
}

}  // namespace orvia::context
