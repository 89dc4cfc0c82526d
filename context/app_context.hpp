#pragma once
// The application context: everything the application is built from, fixed when the program is
// built. build_app_context runs once, on the context-creation thread, and the shell owns the
// result from then on; every thread reads it without locks.
//
//   auto context = orvia::context::build_app_context(orvia::context::AssetTable::embedded());
//   if (!context) orvia::fatal(context.error().message);

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/asset_protocol.hpp"
#include "context/asset_table.hpp"
#include "context/capabilities.hpp"
#include "context/permissions.hpp"
#include "platform/base/result.hpp"
#include "platform/semver/semver.hpp"
#include "platform/url/url.hpp"

namespace orvia::context {

struct Identity {
    std::string product_name;      // "Talvoro"
    std::string main_binary_name;  // "Orvia"
    std::string version;           // "0.1.4"
    std::string identifier;        // "app.orvia"
    std::optional<std::string> schema;
};

struct SecuritySettings {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool keep_asset_csp = false;  // opt-out of the shell's changes to asset pages' policies
    bool asset_protocol_enable = false;  // stored only: the protocol is always registered
    AssetScopeSettings asset_scope;
    std::string pattern;  // "plain": no isolation layer
    std::vector<std::string> capabilities;
    std::optional<nlohmann::json> headers;
};

struct ApplicationSettings {
    std::vector<nlohmann::json> windows;  // none: every window is made in code
    std::optional<nlohmann::json> tray_icon;
    bool private_webview_switches = true;
    bool global_interface_object = false;
    bool linux_toolkit_app_id = false;
    SecuritySettings security;
};

struct DevUrl {
    std::string text;             // "http://localhost:1420/"
    std::optional<url::Url> url;  // parsed when the context is built
    std::string origin;           // "http://localhost:1420"
};

struct BuildSettings {
    DevUrl dev_url;
    std::string frontend_dist;  // "../dist": where the asset table came from
    std::vector<std::string> additional_watch_folders;
};

struct DiskImageSettings {
    std::uint32_t window_width = 0, window_height = 0;
    std::int32_t app_x = 0, app_y = 0, applications_folder_x = 0, applications_folder_y = 0;
};

struct PackagingSettings {
    std::vector<std::string> icons;
    std::string macos_minimum_system_version;
    bool macos_hardened_runtime = false;
    DiskImageSettings macos_dmg;
    std::string ios_minimum_system_version;
    std::uint32_t android_min_sdk_version = 0;
    std::string linux_rpm_release;
};

struct AppConfiguration {
    Identity identity;
    ApplicationSettings app;
    BuildSettings build;
    PackagingSettings bundle;
    // Plugin name -> its settings, read by the plugin of that name ("deep-link", "updater").
    std::map<std::string, nlohmann::ordered_json> plugins;
};

struct PackageInformation {
    std::string name;
    semver::Version version;  // parsed when the context is built
    std::string_view authors;      // static data, not copied
    std::string_view description;
    std::string_view crate_name;   // the source package the program is built from: "Orvia"
};

struct Image {
    std::span<const std::uint8_t> rgba;  // static data, rows top to bottom
    std::uint32_t width = 0, height = 0;
};

struct AppContext {
    AppConfiguration configuration;
    std::unique_ptr<AssetTable> assets;
    std::optional<Image> default_window_icon;
    std::optional<std::vector<std::uint8_t>> app_icon;
    std::optional<Image> tray_icon;
    PackageInformation package_info;
    PermissionTable permissions;
    CapabilitySet capabilities;
    std::optional<std::vector<std::string>> plugin_global_scripts;
    bool development_build = false;
};

// Fails only on a broken build: the development URL or the version does not parse.
[[nodiscard]] Result<AppContext> build_app_context(AssetTable assets);

// Whether a page origin ("scheme://host[:port]") is one of the application's own pages: the
// application's scheme origin, and the development URL's origin in development builds only.
bool is_own_origin(const AppContext& context, std::string_view app_origin, std::string_view origin);

}  // namespace orvia::context
