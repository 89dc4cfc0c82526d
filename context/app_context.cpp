/*
 * Turns the JSON documents and image bytes in the generated data into one AppContext.
 * build_app_context parses the three documents, has configuration copy the first into typed
 * settings, then adds package details, permissions, capabilities and icons. Missing or mistyped
 * JSON values surface as exceptions in configuration, so it has to be called inside the try block
 * that turns them into a failed Result. is_own_origin later compares page origins with the
 * development origin stored here.
 */
#include "context/app_context.hpp"

#include "context/generated_data.hpp"

#include <png.h>

#include <vector>

namespace orvia::context {

using nlohmann::json;

namespace {

std::optional<std::string> optional_text(const json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

Result<DevUrl> parse_dev_url(const std::string& text) {
    auto parsed = url::parse(text);
    if (!parsed) return fail("development URL \"" + text + "\" does not parse: " + parsed.error().message);
    // Taken before the move below: braced initialisers run left to right, so calling origin()
    // there would read a moved-from URL.
    std::string origin = parsed->origin();
    return DevUrl{text, std::move(*parsed), std::move(origin)};
}

Result<AppConfiguration> configuration(const json& doc) {
    AppConfiguration c;
    const auto& id = doc.at("identity");
    c.identity = {id.at("product_name"), id.at("main_binary_name"), id.at("version"), id.at("identifier"),
                  optional_text(id.at("schema"))};

    const auto& app = doc.at("app");
    c.app.windows = app.at("windows").get<std::vector<json>>();
    // The const operator[] must not be given a missing key; at() in the condition has already
    // thrown in that case. A null leaves tray_icon empty.
    if (!app.at("tray_icon").is_null()) c.app.tray_icon = app["tray_icon"];
    c.app.private_webview_switches = app.at("private_webview_switches");
    c.app.global_interface_object = app.at("global_interface_object");
    c.app.linux_toolkit_app_id = app.at("linux_toolkit_app_id");
    const auto& sec = app.at("security");
    auto& s = c.app.security;
    s.csp = optional_text(sec.at("csp"));
    s.dev_csp = optional_text(sec.at("dev_csp"));
    s.freeze_prototype = sec.at("freeze_prototype");
    s.keep_asset_csp = sec.at("keep_asset_csp");
    const auto& asset = sec.at("asset_protocol");
    s.asset_protocol_enable = asset.at("enable");
    s.asset_scope = {asset.at("scope").at("allow"), asset.at("scope").at("deny"),
                     asset.at("scope").at("require_literal_leading_dot")};
    s.pattern = sec.at("pattern");
    s.capabilities = sec.at("capabilities").get<std::vector<std::string>>();
    if (!sec.at("headers").is_null()) s.headers = sec["headers"];

    const auto& build = doc.at("build");
    c.build.dev_url = ORVIA_TRY(parse_dev_url(build.at("dev_url")));
    c.build.frontend_dist = build.at("frontend_dist");
    c.build.additional_watch_folders = build.at("additional_watch_folders").get<std::vector<std::string>>();

    const auto& bundle = doc.at("bundle");
    c.bundle.icons = bundle.at("icon").get<std::vector<std::string>>();
    const auto& mac = bundle.at("macos");
    c.bundle.macos_minimum_system_version = mac.at("minimum_system_version");
    c.bundle.macos_hardened_runtime = mac.at("hardened_runtime");
    const auto& dmg = mac.at("dmg");
    // Filled by position, width before height and x before y, so reordering the fields of
    // DiskImageSettings would silently swap values.
    c.bundle.macos_dmg = {dmg.at("window_size")[0], dmg.at("window_size")[1], dmg.at("app_position")[0],
                          dmg.at("app_position")[1], dmg.at("application_folder_position")[0],
                          dmg.at("application_folder_position")[1]};
    c.bundle.ios_minimum_system_version = bundle.at("ios").at("minimum_system_version");
    c.bundle.android_min_sdk_version = bundle.at("android").at("min_sdk_version");
    c.bundle.linux_rpm_release = bundle.at("linux").at("rpm_release");

    // Key order inside each plugin's value is kept as written.
    const auto ordered = nlohmann::ordered_json::parse(generated::configuration_json);
    for (const auto& [name, value] : ordered.at("plugins").items()) c.plugins.emplace(name, value);
    return c;
}

// The tray image is embedded as PNG and decoded once; the pixels live as long as the program.
// None when it is missing or does not decode: the tray then shows no image.
std::optional<Image> decoded_tray_icon() {
    // A function-local static is initialised once even when several threads arrive together, and a
    // failed decode is remembered as none, not retried.
    static const std::optional<Image> decoded = []() -> std::optional<Image> {
        // Image holds only a span, so this buffer has to be static too; resizing it after the
        // return would leave the span dangling.
        static std::vector<std::uint8_t> pixels;
        const auto& png = generated::tray_icon_png;
        if (png.empty()) return std::nullopt;
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
        // Set after the header is read, because that call fills in the file's own format. RGBA
        // takes four bytes a pixel, so a 32 by 32 image needs 32 * 32 * 4 = 4096 bytes below.
        image.format = PNG_FORMAT_RGBA;
        pixels.resize(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
            png_image_free(&image);
            pixels.clear();
            return std::nullopt;
        }
        return Image{pixels, image.width, image.height};
    }();
    return decoded;
}

}  // namespace

Result<AppContext> build_app_context(AssetTable assets) {
    // With exceptions switched off, bad text gives a discarded value, which one check below tests
    // for all three documents.
    const json doc = json::parse(generated::configuration_json, nullptr, false);
    const json permissions = json::parse(generated::permissions_json, nullptr, false);
    const json capabilities = json::parse(generated::capabilities_json, nullptr, false);
    if (doc.is_discarded() || permissions.is_discarded() || capabilities.is_discarded())
        return fail("application context: generated data does not parse");

    AppContext context;
    try {
        context.configuration = ORVIA_TRY(configuration(doc));
        context.assets = std::make_unique<AssetTable>(assets);
        auto version = semver::parse(doc.at("package").at("version").get<std::string>());
        if (!version) return fail("package version does not parse: " + version.error().message);
        context.package_info = {doc.at("package").at("name"),
                                std::move(*version),
                                generated::package_authors,
                                generated::package_description,
                                generated::package_crate_name};
        context.permissions = permission_table_from_json(permissions);
        context.capabilities = ORVIA_TRY(CapabilitySet::from_json(capabilities));
    } catch (const json::exception& e) {
        return fail(std::string("application context: generated data is incomplete: ") + e.what());
    }
    context.default_window_icon = Image{generated::icon_rgba, generated::icon_width, generated::icon_height};
    // A missing tray image is not a failure: the context is still returned, with tray_icon empty.
    context.tray_icon = decoded_tray_icon();
    context.development_build = generated::development_build;
    return context;
}

bool is_own_origin(const AppContext& context, std::string_view app_origin, std::string_view origin) {
    if (origin == app_origin) return true;
    return context.development_build && origin == context.configuration.build.dev_url.origin;
}

}  // namespace orvia::context
