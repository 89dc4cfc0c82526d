/*
 * Walks a JSON configuration setting by setting and stops at the first one that fails, so an error
 * names a single problem. Two small helpers do the lookups: one follows a path of names through
 * nested objects, the other also requires a non-empty string. The parsed version is what a
 * successful check returns. Separate from that, PNG icons are decoded into plain RGBA pixels with
 * libpng's simplified read calls, which must run in a fixed order.
 */
#include "context/generator/config.hpp"

#include <png.h>


#include "context/glob.hpp"
#include "context/updater.hpp"
#include "platform/url/url.hpp"

namespace orvia::context::gen {

using nlohmann::json;

namespace {

// The result points into `doc`, so it is valid only while `doc` lives unchanged. `where` grows
// with the walk, so the message names the first missing level: "app.security" rather than the full
// path.
Result<const json*> field(const json& doc, std::initializer_list<const char*> path) {
    const json* at = &doc;
    std::string where;
    for (const char* name : path) {
        where += std::string(where.empty() ? "" : ".") + name;
        if (!at->is_object() || !at->contains(name)) return fail("configuration: missing \"" + where + "\"");
        at = &(*at)[name];
    }
    return at;
}

Result<std::string> text(const json& doc, std::initializer_list<const char*> path) {
    const json* value = ORVIA_TRY(field(doc, path));
    if (!value->is_string() || value->get<std::string>().empty())
        return fail("configuration: \"" + std::string(*std::prev(path.end())) + "\" must be a non-empty text");
    return value->get<std::string>();
}

}  // namespace

Result<semver::Version> check_configuration(const json& doc) {
    // Only failure matters here, so the texts are dropped. The first entry spells out its type
    // because nested braces alone give the loop nothing to deduce.
    for (auto path : {std::initializer_list<const char*>{"identity", "product_name"}, {"identity", "main_binary_name"},
                      {"identity", "identifier"}, {"build", "frontend_dist"}, {"package", "name"},
                      {"package", "authors"}, {"package", "description"}, {"package", "crate_name"}})
        ORVIA_TRY(text(doc, path));
    const std::string version = ORVIA_TRY(text(doc, {"identity", "version"}));
    auto parsed = semver::parse(version);
    if (!parsed) return fail("configuration: version \"" + version + "\": " + parsed.error().message);
    // Compared as text, not by precedence: "1.2.0" and "1.2.0+5" count as different.
    if (ORVIA_TRY(text(doc, {"package", "version"})) != version)
        return fail("configuration: the package version differs from the identity version");

    const std::string dev_url = ORVIA_TRY(text(doc, {"build", "dev_url"}));
    const auto parsed_url = url::parse(dev_url);
    if (!parsed_url || (parsed_url->scheme() != "http" && parsed_url->scheme() != "https"))
        return fail("configuration: development URL does not parse as an http(s) URL: " + dev_url);

    const json* allow = ORVIA_TRY(field(doc, {"app", "security", "asset_protocol", "scope", "allow"}));
    const json* deny = ORVIA_TRY(field(doc, {"app", "security", "asset_protocol", "scope", "deny"}));
    for (const json* list : {allow, deny}) {
        if (!list->is_array()) return fail("configuration: asset scope patterns must be lists");
        for (const auto& p : *list) {
            if (!p.is_string()) return fail("configuration: asset scope patterns must be texts");
            // Compiled with the default options only to learn whether the pattern is valid; the
            // result is discarded.
            if (auto compiled = GlobPattern::compile(p.get<std::string>()); !compiled)
                return fail("configuration: asset scope: " + compiled.error().message);
        }
    }

    const json* endpoints = ORVIA_TRY(field(doc, {"plugins", "updater", "endpoints"}));
    if (!endpoints->is_array() || endpoints->empty()) return fail("configuration: updater endpoints must be a list");
    // `rfind` with position 0 is a prefix test. An "@" is refused anywhere in the URL, not just in
    // the host part.
    for (const auto& e : *endpoints)
        if (!e.is_string() || e.get<std::string>().rfind("https://", 0) != 0 ||
            e.get<std::string>().find("@") != std::string::npos)
            return fail("configuration: updater endpoints must be https URLs (is ORVIA_UPDATE_HOST set?)");
    const std::string pubkey = ORVIA_TRY(text(doc, {"plugins", "updater", "pubkey"}));
    if (auto key = parse_minisign_public_key(pubkey); !key) return fail("configuration: " + key.error().message);
    return std::move(*parsed);
}

Result<Icon> decode_png(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // Reads the header only, which fills in width and height. The format must be set after this
    // and before the buffer is sized, since PNG_IMAGE_SIZE depends on it: 32 x 32 in RGBA gives
    // 4096 bytes.
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return fail("cannot read icon " + path.string() + ": " + image.message);
    image.format = PNG_FORMAT_RGBA;
    Icon icon{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    // Row stride 0 means tightly packed rows, as the buffer size assumes.
    if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return fail("cannot decode icon " + path.string() + ": " + image.message);
    }
    return icon;
}

}  // namespace orvia::context::gen
