#include "context/serving.hpp"

#include "platform/text/percent.hpp"
#include "platform/text/utf8.hpp"

#include <array>

namespace orvia::context {

// Each byte of a broken sequence becomes its own U+FFFD (other decoders give one per sequence):
// the asset key looked up is this text, so its rule stays as it always was.
std::string percent_decode_path(std::string_view path) {
    return text::to_utf8_lossy_per_byte(text::percent_decode(path));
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
