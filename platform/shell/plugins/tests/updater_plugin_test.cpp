// The updater's commands against a loopback HTTPS update server whose authority the test made,
// with a package signed by minisign at test time and an installer that records what it got.
#include "platform/shell/plugins/tests/harness.hpp"
#include "platform/shell/plugins/updater/lib.hpp"
#include "platform/update/tests/keys.hpp"
#include "platform/update/tests/tls_server.hpp"

#include <mutex>

namespace orvia::shell {
namespace {

using update::testing::http_response;
using update::testing::slurp;
using update::testing::spill;

// What the endpoint template in start() becomes once target, arch and current_version are filled
// in. The server's answers are registered under this exact path and query, so the tests expect a
// linux x86_64 build at version 0.1.0.
constexpr const char* LATEST = "/api/v1/updates/latest?target=linux&arch=x86_64&current_version=0.1.0";
// A channel reference as the interface passes it. The number after the colon is the channel id
// that events() filters on, so the two must be changed together.
constexpr const char* CHANNEL = "__CHANNEL__:7";

// SetUp prepares the server, the key and a signed package but no application. Each test then calls
// start() with the public key the plugin shall hold, and offer() to publish an update. The two are
// separate so that a test can configure a key that did not sign the package.
class UpdaterPlugin : public stock::testing::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        // Created here and not with the fixture, because its folder lies under the home directory
        // that the base class's SetUp comes before.
        server.emplace(home / "server");
        ASSERT_TRUE(server->running()) << "openssl s_server did not start";
        key = update::testing::make_minisign_key(home.path(), "release");
        ASSERT_FALSE(key.pubkey.empty()) << "minisign is not installed";
        package = "a package " + std::string(100000, 'q');
        // The same bytes are signed as a file and served over HTTPS, so a correct download
        // verifies. They come to 100010: ten of text and 100000 of filler.
        spill(home / "package.tar.gz", package);
        signature = update::testing::minisign_sign(key, home / "package.tar.gz");
        server->answer("/package.tar.gz", http_response("200 OK", package));
    }

    void start(const std::string& pubkey) {
        updater::UpdaterOptions options;
        // The server's certificate comes from an authority made for the test, which the client
        // would otherwise not know.
        options.transport.ca_file = server->ca_file();
        // Takes the place of a real installation. The content is read at the moment of the call,
        // so later changes to the cached file do not alter what was recorded.
        options.install = [this](const std::filesystem::path& path) -> Result<void> {
            std::lock_guard lock(mutex);
            installed.push_back({path, slurp(path)});
            return {};
        };
        Builder builder;
        builder.plugin(updater::init(std::move(options)));
        // The double-braced placeholders are left for the updater to fill. The address has to be
        // https, or read_settings would refuse the configuration.
        JsonValue config = {{"plugins", {{"updater", {{"active", true},
                                                      {"endpoints", {server->url("/api/v1/updates/latest?target={{target}}"
                                                                                 "&arch={{arch}}&current_version={{current_version}}")}},
                                                      {"pubkey", pubkey}}}}}};
        build(std::move(builder), {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                                   "plugin:updater|download_and_install"},
              std::move(config));
        // The page whose channel the progress goes to.
        ASSERT_TRUE(handle().create_window(WindowConfig{.label = "main", .url = "/"}).ok());
    }

    // Publishes one update and replaces the previous answer at LATEST. signature_text is passed on
    // as it is, so a test can offer a signature that does not fit.
    void offer(const std::string& version, const std::string& signature_text) {
        const nlohmann::json answer = {{"version", version}, {"notes", "Faster start"}, {"pub_date", "2026-12-01T10:00:00Z"},
                                       {"url", server->url("/package.tar.gz")}, {"signature", signature_text}};
        server->answer(LATEST, http_response("200 OK", answer.dump()));
    }

    // Everything sent to channel 7 so far, in the order sent. It is a fresh copy each time, so a
    // test can poll it while messages still arrive.
    std::vector<JsonValue> events() {
        std::vector<JsonValue> out;
        for (const auto& message : driver->backend().channel_messages())
            if (message.channel == 7) out.push_back(message.message);
        return out;
    }

    std::optional<update::testing::TlsServer> server;
    update::testing::MinisignKey key;
    std::string package;
    std::string signature;
    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, std::string>> installed;
};

TEST_F(UpdaterPlugin, ANewerSignedUpdateIsDescribedDownloadedAndInstalled) {
    start(key.pubkey);
    // Status 204 is how the server says there is nothing newer, and check turns it into null, not
    // into an error.
    server->answer(LATEST, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(call("plugin:updater|check").value(), JsonValue(nullptr));

    offer("0.2.0", signature);
    auto update = call("plugin:updater|check");
    ASSERT_TRUE(update.ok()) << update.error().message;
    EXPECT_EQ((*update)["currentVersion"], "0.1.0");
    EXPECT_EQ((*update)["version"], "0.2.0");
    EXPECT_EQ((*update)["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ((*update)["body"], "Faster start");
    EXPECT_EQ((*update)["rawJson"]["signature"], signature);
    const auto rid = (*update)["rid"];
    ASSERT_TRUE(rid.is_number_unsigned());

    // The id is known but no package has been recorded for it, which gets a different message from
    // an unknown id.
    auto not_yet = call("plugin:updater|install", {{"rid", rid}});
    ASSERT_FALSE(not_yet.ok());
    EXPECT_EQ(not_yet.error().message, "the update with resource id " + rid.dump() + " has not been downloaded");

    auto done = call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", CHANNEL}});
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(*done, JsonValue(nullptr));
    // The file name comes from the offered version, the folder from the application's cache
    // directory.
    const auto kept = home / "cache" / "app.orvia" / "updates" / "update-0.2.0.tar.gz";
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].first, kept);
    EXPECT_EQ(installed[0].second, package);
    // Masked to the permission bits, the folder must be exactly 0700: the owner has full access
    // and nobody else has any.
    EXPECT_EQ(std::filesystem::status(kept.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // The command's reply can come before its last channel messages, so the test pumps until
    // Finished has arrived.
    ASSERT_TRUE(driver->pump_until([&] {
        const auto sent = events();
        return !sent.empty() && sent.back() == JsonValue{{"event", "Finished"}};
    }));
    const auto sent = events();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front(), (JsonValue{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
    EXPECT_EQ(sent.back(), (JsonValue{{"event", "Finished"}}));
    std::uint64_t received = 0;
    // Skips Started at the front and Finished at the back. How many chunks there are is left open;
    // only their sum has to match the package, 100010 bytes.
    for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
        EXPECT_EQ(sent[i]["event"], "Progress");
        received += sent[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, package.size());

    // The cached package is checked again before each install: changed bytes are refused.
    spill(kept, package + "!");
    auto changed = call("plugin:updater|install", {{"rid", rid}});
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().message, "Update refused: the signature does not match the package");
    // The count has not moved, so the refusal came before the install hook was reached.
    EXPECT_EQ(installed.size(), 1u);
}

TEST_F(UpdaterPlugin, NothingIsInstalledThatDoesNotVerify) {
    // The package is still signed with the key from SetUp, while the plugin is configured with
    // this one: a well-formed signature by the wrong key.
    const auto other = update::testing::make_minisign_key(home.path(), "other");
    start(other.pubkey);
    offer("0.2.0", signature);
    auto update = call("plugin:updater|check");
    ASSERT_TRUE(update.ok()) << update.error().message;
    auto refused = call("plugin:updater|download_and_install", {{"rid", (*update)["rid"]}, {"onEvent", CHANNEL}});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message.starts_with("Update refused: the signature was made with another key"))
        << refused.error().message;
    EXPECT_TRUE(installed.empty());
    // is_empty throws on a path that does not exist, so this also shows that the folder was made
    // and the refused package was not left in it.
    EXPECT_TRUE(std::filesystem::is_empty(home / "cache" / "app.orvia" / "updates"));

    // This text cannot be read as a signature at all, so the error comes from parsing and not from
    // comparing keys. The new check gives the offer an id of its own.
    offer("0.2.0", "bm90IGEgc2lnbmF0dXJl");
    auto unreadable = call("plugin:updater|download", {{"rid", call("plugin:updater|check").value()["rid"]}, {"onEvent", CHANNEL}});
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message, "Update refused: the update's signature is not a minisign signature file");
}

TEST_F(UpdaterPlugin, AFailedCheckIsAnErrorNeverNoUpdate) {
    start(key.pubkey);
    server->answer(LATEST, http_response("200 OK", "<html>maintenance</html>"));
    auto failed = call("plugin:updater|check");
    ASSERT_FALSE(failed.ok());
    // The server's port is not known here, so only the start of the address and the cause are
    // compared.
    EXPECT_TRUE(failed.error().message.starts_with("https://127.0.0.1:")) << failed.error().message;
    EXPECT_NE(failed.error().message.find("the answer is not JSON"), std::string::npos);

    // No check has succeeded in this test, so no id has been handed out at all.
    auto unknown = call("plugin:updater|download", {{"rid", 99}, {"onEvent", CHANNEL}});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message, "no update is known with resource id 99");
}

}  // namespace
}  // namespace orvia::shell
