// The context the program starts with: every setting the application and the shell read.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>

#include "context/app_context.hpp"
#include "context/build_info.hpp"
#include "context/tests/testing.hpp"
#include "context/updater.hpp"

namespace orvia::context {
namespace {

// Built at first use and shared by the AppContext tests, which only read it. A failed build
// aborts, because the fatal ASSERT macros work only in functions that return void.
const AppContext& context() {
    static const AppContext c = [] {
        auto built = build_app_context(AssetTable::embedded());
        if (!built) std::abort();
        return std::move(*built);
    }();
    return c;
}

TEST(AppContext, IdentityPackageAndIcon) {
    const auto& c = context();
    const auto& id = c.configuration.identity;
    EXPECT_EQ(id.product_name, "Talvoro");
    EXPECT_EQ(id.main_binary_name, "Orvia");
    EXPECT_EQ(id.version, "0.1.4");
    EXPECT_EQ(id.identifier, "app.orvia");
    EXPECT_FALSE(id.schema);

    EXPECT_EQ(c.package_info.name, "Talvoro");
    EXPECT_EQ(c.package_info.version.major, 0u);
    EXPECT_EQ(c.package_info.version.minor, 1u);
    EXPECT_EQ(c.package_info.version.patch, 4u);
    EXPECT_TRUE(c.package_info.version.pre_release.empty() && c.package_info.version.build.empty());
    // An ASSERT, not an EXPECT: the next check dereferences the URL.
    ASSERT_TRUE(c.configuration.build.dev_url.url);
    EXPECT_EQ(c.configuration.build.dev_url.url->port_number(), 1420);
    EXPECT_EQ(c.package_info.description, "Orvia - Your own personal AI assistant. Any OS. Any Platform.");
    EXPECT_EQ(c.package_info.description.size(), 61u);
    EXPECT_EQ(c.package_info.crate_name, "Orvia");
    EXPECT_FALSE(c.package_info.authors.empty());

    ASSERT_TRUE(c.default_window_icon);
    const Image& icon = *c.default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 * 32 pixels of four bytes each. Stopping here on a wrong size keeps the index arithmetic
    // below inside the buffer.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // The corners are pixels 0, 31, 992 and 1023. Times four plus three gives the alpha byte, so
    // the last corner reads byte 4095, the end of the buffer.
    for (std::size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u}) EXPECT_EQ(icon.rgba[corner * 4 + 3], 0) << corner;
    // Row 16, column 16 is pixel 528, whose alpha is byte 2115.
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);  // opaque middle
    EXPECT_FALSE(c.app_icon);
    // The tray's image: the embedded 256x256 PNG, decoded at start-up.
    ASSERT_TRUE(c.tray_icon);
    EXPECT_EQ(c.tray_icon->width, 256u);
    EXPECT_EQ(c.tray_icon->height, 256u);
    ASSERT_EQ(c.tray_icon->rgba.size(), 256u * 256u * 4u);
    EXPECT_EQ(c.tray_icon->rgba[3], 0);  // transparent corner
    // The same sum for a row of 256 pixels: pixel 32896, alpha at byte 131587.
    EXPECT_EQ(c.tray_icon->rgba[(128 * 256 + 128) * 4 + 3], 255);  // opaque middle
    EXPECT_FALSE(c.plugin_global_scripts);
    EXPECT_FALSE(c.development_build);
}

TEST(AppContext, ApplicationSecurityAndBuildSettings) {
    const auto& cfg = context().configuration;
    EXPECT_TRUE(cfg.app.windows.empty());
    EXPECT_FALSE(cfg.app.tray_icon);
    EXPECT_TRUE(cfg.app.private_webview_switches);
    EXPECT_FALSE(cfg.app.global_interface_object);
    EXPECT_FALSE(cfg.app.linux_toolkit_app_id);
    const auto& s = cfg.app.security;
    // This is the policy make_shell_context passes to serve_app_request; while it is unset, that
    // function adds no policy header, whatever script hashes the table holds.
    EXPECT_FALSE(s.csp);
    EXPECT_FALSE(s.dev_csp);
    EXPECT_FALSE(s.freeze_prototype);
    EXPECT_FALSE(s.keep_asset_csp);
    EXPECT_FALSE(s.asset_protocol_enable);
    EXPECT_EQ(s.pattern, "plain");
    EXPECT_TRUE(s.capabilities.empty());
    EXPECT_FALSE(s.headers);
    EXPECT_FALSE(s.asset_scope.require_literal_leading_dot);
    EXPECT_TRUE(s.asset_scope.deny.empty());

    const char* variables[] = {"$AUDIO", "$CACHE", "$CONFIG", "$DATA", "$LOCALDATA", "$DESKTOP", "$DOCUMENT",
                               "$DOWNLOAD", "$EXE", "$FONT", "$HOME", "$PICTURE", "$PUBLIC", "$RUNTIME",
                               "$TEMPLATE", "$VIDEO", "$RESOURCE", "$APP", "$LOG", "$TEMP", "$APPCONFIG",
                               "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
    std::vector<std::string> expected;
    for (const char* v : variables) {
        expected.push_back(std::string(v) + "/*");
        expected.push_back(std::string(v) + "/**");
    }
    EXPECT_EQ(s.asset_scope.allow, expected);

    EXPECT_EQ(cfg.build.dev_url.text, "http://localhost:1420/");
    // The origin has no trailing slash, unlike the URL's text, which is the form an Origin header
    // takes.
    EXPECT_EQ(cfg.build.dev_url.origin, "http://localhost:1420");
    EXPECT_EQ(cfg.build.frontend_dist, "../dist");
    EXPECT_EQ(cfg.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                          "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(cfg.bundle.macos_minimum_system_version, "10.13");
    EXPECT_TRUE(cfg.bundle.macos_hardened_runtime);
    EXPECT_EQ(cfg.bundle.macos_dmg.window_width, 660u);
    EXPECT_EQ(cfg.bundle.macos_dmg.window_height, 400u);
    EXPECT_EQ(cfg.bundle.macos_dmg.app_x, 180);
    EXPECT_EQ(cfg.bundle.macos_dmg.applications_folder_x, 480);
    EXPECT_EQ(cfg.bundle.ios_minimum_system_version, "14.0");
    EXPECT_EQ(cfg.bundle.android_min_sdk_version, 24u);
    EXPECT_EQ(cfg.bundle.linux_rpm_release, "1");
}

TEST(AppContext, OwnPagesAreTheAppOriginAndTheDevUrlOnlyInDevelopmentBuilds) {
    const auto& c = context();
    // The second argument is the interface's own origin, the third the one a request claims.
    EXPECT_TRUE(is_own_origin(c, "app://localhost", "app://localhost"));
    EXPECT_FALSE(is_own_origin(c, "app://localhost", "http://localhost:1420"));  // a release build
    EXPECT_FALSE(is_own_origin(c, "app://localhost", "asset://localhost"));
    EXPECT_FALSE(is_own_origin(c, "app://localhost", "https://example.com"));
}

TEST(AppContext, PluginSettingsInTheirOrder) {
    const auto& plugins = context().configuration.plugins;
    // The settings are compared as data here; what the plugins do with them is not tested.
    ASSERT_EQ(plugins.size(), 2u);
    EXPECT_EQ(plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["orvia"]}})");
    const auto& updater = plugins.at("updater");
    std::vector<std::string> keys;
    for (const auto& [k, v] : updater.items()) keys.push_back(k);
    // Comparing the whole list of keys catches a setting that was added, dropped or moved.
    EXPECT_EQ(keys, (std::vector<std::string>{"active", "dialog", "endpoints", "pubkey"}));
    EXPECT_EQ(updater["active"], true);
    EXPECT_EQ(updater["dialog"], true);
    ASSERT_EQ(updater["endpoints"].size(), 1u);

    // The update request: https, the fixed path, this platform and version in the query.
    const std::string url = expand_update_endpoint(updater["endpoints"][0].get<std::string>(), "0.1.4");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    // The host is left out of the check. The expected target and architecture tie this test to
    // Linux on x86_64.
    EXPECT_NE(url.find("/api/v1/updates/latest?target=linux&arch=x86_64&current_version=0.1.4"), std::string::npos) << url;

    const std::string pubkey = updater["pubkey"];
    // 152 Base64 characters hold 114 bytes, which fits the form built in the Updater test below:
    // 40 characters of comment, 16 hex digits, 56 characters for the 42 key bytes, and two
    // newlines.
    EXPECT_EQ(pubkey.size(), 152u);
    const auto key = parse_minisign_public_key(pubkey);
    ASSERT_TRUE(key.ok()) << key.error().message;
}

TEST(Updater, EndpointPlaceholdersRawAndEncoded) {
    // Braces count raw or percent-encoded, with hex digits in either case. Every occurrence is
    // replaced, and an unknown name stays as it was written.
    const char* cases[][2] = {
        {"https://h/u?target={{target}}&arch={{arch}}&current_version={{current_version}}",
         "https://h/u?target=linux&arch=x86_64&current_version=0.1.4"},
        {"https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7b%7bcurrent_version%7d%7d",
         "https://h/linux/x86_64/0.1.4"},
        {"https://h/{{target}}/{{target}}", "https://h/linux/linux"},
        {"https://h/{{unknown}}", "https://h/{{unknown}}"},
    };
    for (const auto& [tmpl, expected] : cases) EXPECT_EQ(expand_update_endpoint(tmpl, "0.1.4"), expected);
}

// A throw-away key in the same form: the parsed key verifies a signature made with its secret half.
TEST(Updater, PublicKeyFormIsCheckedAndItsKeyVerifies) {
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    ASSERT_TRUE(kctx && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &pkey) == 1);
    EVP_PKEY_CTX_free(kctx);
    std::uint8_t raw[32];
    // Goes in as the size of the buffer and comes back as the number of bytes written.
    std::size_t raw_len = sizeof raw;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey, raw, &raw_len), 1);

    // The comment line prints the id as a little-endian number, last byte first, so these bytes
    // read AB07060504030201.
    const std::uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 0xab};
    auto b64 = [](const std::string& bytes) {
        // EVP_EncodeBlock writes four characters for every three bytes begun, then a NUL, hence
        // the extra byte. It returns the length without the NUL, and the resize cuts to that: 42
        // bytes need a buffer of 57 and give 56 characters.
        std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                            reinterpret_cast<const unsigned char*>(bytes.data()),
                                                            static_cast<int>(bytes.size()))));
        return out;
    };
    // 42 bytes: the two-letter algorithm mark, the 8-byte id and the 32-byte public key.
    const std::string key_bytes = std::string("Ed") + std::string(reinterpret_cast<const char*>(id), 8) +
                                  std::string(reinterpret_cast<const char*>(raw), 32);
    // Two layers of Base64: the key line is encoded by itself, then the whole two-line text again.
    // Only the id in the comment varies, so a wrong one can be set against the same key bytes.
    auto file = [&](const std::string& hex) {
        return b64("untrusted comment: minisign public key: " + hex + "\n" + b64(key_bytes) + "\n");
    };
    const auto parsed = parse_minisign_public_key(file("AB07060504030201"));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(std::memcmp(parsed->ed25519.data(), raw, 32), 0);

    const std::string message = "update archive bytes";
    std::uint8_t signature[64];
    std::size_t sig_len = sizeof signature;
    EVP_MD_CTX* sctx = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself, so no digest is named, and it signs in a single call
    // rather than in updates.
    ASSERT_EQ(EVP_DigestSignInit(sctx, nullptr, nullptr, nullptr, pkey), 1);
    ASSERT_EQ(EVP_DigestSign(sctx, signature, &sig_len, reinterpret_cast<const unsigned char*>(message.data()), message.size()), 1);
    EVP_MD_CTX_free(sctx);
    EVP_PKEY_free(pkey);

    // Built from the parsed bytes alone, so a signature that verifies proves the parser returned
    // the right key.
    EVP_PKEY* verify_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, parsed->ed25519.data(), 32);
    auto verifies = [&](std::string m) {
        EVP_MD_CTX* v = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(v, nullptr, nullptr, nullptr, verify_key);
        // The call returns 1 for a good signature, 0 for a bad one and possibly a negative value
        // for other errors, so the result is compared with 1 and not used as a truth value.
        const int ok = EVP_DigestVerify(v, signature, sig_len, reinterpret_cast<const unsigned char*>(m.data()), m.size());
        EVP_MD_CTX_free(v);
        return ok == 1;
    };
    EXPECT_TRUE(verifies(message));
    // One letter differs from the signed message, which shows that the check can fail.
    EXPECT_FALSE(verifies("update archive bytez"));
    EVP_PKEY_free(verify_key);

    EXPECT_FALSE(parse_minisign_public_key(file("0102030405060700")).ok());  // id does not match
    EXPECT_FALSE(parse_minisign_public_key(file("AB0706050403020")).ok());   // a line too short
    EXPECT_FALSE(parse_minisign_public_key("not base64!").ok());
    // Empty text is an error of its own at the Base64 step, not a key of no bytes.
    const auto empty = parse_minisign_public_key("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "updater public key: not standard Base64");
}

TEST(BuildInfo, ReportsTheCommitThisBinaryWasBuiltFrom) {
    const BuildInfo& info = build_info();
    EXPECT_EQ(info.version, "0.1.4");
    // Asks for the commit checked out now, so a binary not rebuilt since the last commit fails
    // here. The source folder is a string literal joined in by the preprocessor.
    const auto head = testing::run("git -C " ORVIA_SOURCE_DIR " rev-parse HEAD 2>/dev/null");
    if (head.status == 0) {
        // git ends its output with a newline, which the stored commit lacks.
        EXPECT_EQ(std::string(info.commit) + "\n", head.output);
        EXPECT_FALSE(info.branch.empty());
    } else {
        // Without git or a repository there is no commit to compare with, and the binary must say
        // so.
        EXPECT_EQ(info.commit, "unknown");
    }
}

}  // namespace
}  // namespace orvia::context
