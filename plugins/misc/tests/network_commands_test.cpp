// download_file, is_online and ga_track_event as the page calls them: through the shell, with
// the page's channel delivered by the headless backend.

#include "platform/shell/app.hpp"
#include "platform/shell/headless/test_driver.hpp"
#include "platform/shell/tests/runtime_owner.hpp"
#include "plugins/misc/lib.hpp"
#include "plugins/misc/tests/http_peer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

using namespace orvia;
using namespace orvia::misc::testing;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Returns void because gtest's ASSERT macros leave the enclosing function with a plain return.
void ensure_runtime() { ASSERT_TRUE(shell::testing::own_async_runtime(shell::RuntimeOptions{4})); }

// Gives every test its own folder and an app over the headless backend with one window, "main".
// Commands go in through the driver as that page, so argument parsing and the capability check are
// exercised along with the command bodies.
class NetworkCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_runtime();
        char pattern[] = "/tmp/orvia-misc-commands-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a string literal.
        m_dir = ::mkdtemp(pattern);
        shell::ShellContext context;
        context.identifier = "app.orvia";
        context.product_name = "Talvoro";
        context.version = "0.1.4";
        context.package = shell::PackageInfo{"orvia", "0.1.4", "Orvia", "test"};
        // Just these two commands are granted to local pages. is_online is left out, and the
        // refusal checked at the end of the last test depends on that.
        context.capability_check = shell::allow_local_commands(
            {shell::command_key("misc", "download_file"), shell::command_key("misc", "ga_track_event")});
        shell::Builder builder;
        builder.plugin(misc::init());
        auto built = builder.build(std::move(context), std::make_unique<shell::HeadlessBackend>());
        ASSERT_TRUE(built.ok()) << built.error().message;
        // The app can only be taken out of the result once built.ok() has held, and the driver is
        // made from the app, so this order is fixed.
        m_app.emplace(std::move(built).value());
        m_driver.emplace(*m_app);
        m_driver->start();
        // The label has to match the one in page() and in the window event below, since messages
        // are addressed to a webview by label.
        ASSERT_TRUE(m_app->handle().create_window(shell::WindowConfig{.label = "main", .url = "/main"}));
    }
    void TearDown() override { fs::remove_all(m_dir); }

    shell::Caller page() const { return {"main", "main", "orvia-ui://localhost/main", true}; }
    // Returns the error text of a command. A success becomes "no error: " plus the reply, so a
    // comparison with an expected error fails and shows what came back instead.
    std::string error_of(std::string_view command, Json args) {
        auto reply = m_driver->invoke_as(page(), "plugin:misc|" + std::string(command), std::move(args));
        return reply ? "no error: " + reply->dump() : reply.error().message;
    }

    fs::path m_dir;
    std::optional<shell::App> m_app;
    // Declared after m_app so that it is destroyed first, as it was made from that app.
    std::optional<shell::TestDriver> m_driver;
};

}  // namespace

TEST_F(NetworkCommands, DownloadProgressReachesThePageOnItsChannelInOrder) {
    HttpPeer peer([](const PeerRequest&) {
        Reply r = reply(200, "OK", std::string(300, 'x'), 3);
        r.gap = std::chrono::milliseconds(20);
        return r;
    });
    const std::string target = (m_dir / "a.bin").string();
    // The page passes its channel as a string, and the number after the colon is the id the
    // messages must carry, here 42.
    auto reply = m_driver->invoke_as(page(), "plugin:misc|download_file",
                                     {{"url", peer.url("/a")}, {"filePath", target}, {"onProgress", "__CHANNEL__:42"}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, target);
    // The reply may be there before the last progress message is delivered, so the loop is pumped
    // until 100 percent arrives. At least three messages means something was reported between the
    // first and the last. The empty check comes first because back() needs an element.
    ASSERT_TRUE(m_driver->pump_until([&] {
        auto messages = m_driver->backend().channel_messages();
        return !messages.empty() && messages.back().message.at("progress") == 100 &&
               messages.back().message.at("downloaded") == 300 && messages.size() >= 3;
    }));
    const auto messages = m_driver->backend().channel_messages();
    // The index must equal the position, so it starts at 0 and a lost, repeated or swapped message
    // shows up here.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].webview, "main");
        EXPECT_EQ(messages[i].channel, 42u);
        EXPECT_EQ(messages[i].index, i);
    }
    // Compared as text, which also pins the key order: downloaded, total, progress.
    EXPECT_EQ(messages.front().message.dump(), R"({"downloaded":0,"total":300,"progress":0})");
    EXPECT_EQ(messages.back().message.dump(), R"({"downloaded":300,"total":300,"progress":100})");
}

TEST_F(NetworkCommands, TheBodyDoesNotWaitForThePageAndMessagesForAPageThatWentAreLost) {
    HttpPeer peer([](const PeerRequest&) { return reply(200, "OK", std::string(1000, 'y'), 4); });
    const fs::path target = m_dir / "b.bin";
    // The main thread does not run while the download goes on: the body must not wait for it.
    auto pending = m_driver->start_invoke(page(), "plugin:misc|download_file",
                                          {{"url", peer.url("/b")}, {"filePath", target.string()}, {"onProgress", "__CHANNEL__:7"}});
    // Waits up to 1000 times 10 ms, about ten seconds, and only sleeps. Pumping here would run the
    // main thread and defeat the test.
    for (int i = 0; i < 1000 && !fs::exists(target); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(target)) << "the download waited for the main thread";
    // The user closes the window before the queued messages run (the window system reports it
    // at once; a destroy() of our own would queue behind them).
    shell::WindowEvent destroyed;
    destroyed.kind = shell::WindowEvent::Kind::Destroyed;
    m_driver->window_event("main", destroyed);
    // Checked before any pumping: the window has to be gone while the progress messages are still
    // waiting.
    ASSERT_FALSE(m_driver->window("main"));
    ASSERT_TRUE(m_driver->pump_until([&] { return pending->ready(); }));
    // One more pump after the reply, so that messages still queued get their chance to run before
    // the channel is found empty.
    m_driver->pump();
    EXPECT_TRUE(m_driver->backend().channel_messages().empty());
}

TEST_F(NetworkCommands, ArgumentsThatAreNotWhatTheCommandsTakeAreRefusedBeforeAnyRequest) {
    // The peer would answer whatever it is asked; it is here so that its list of requests can be
    // shown to stay empty.
    HttpPeer peer([](const PeerRequest&) { return reply(204, "No Content", ""); });
    const std::string target = (m_dir / "c.bin").string();
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // The channel must be the prefix and a number written plainly: 42 and 7 are taken above, 01
    // with its leading zero is not. A missing key, a wrong type and a bad value inside headers or
    // params each have their own wording, and the page sees it exactly as written here.
    const Case cases[] = {
        {"download_file", {{"url", peer.url("/")}, {"filePath", target}, {"onProgress", "x"}},
         "invalid args `onProgress` for command `download_file`: invalid type: string \"x\", expected a channel"},
        {"download_file", {{"url", peer.url("/")}, {"filePath", target}, {"onProgress", "__CHANNEL__:01"}},
         "invalid args `onProgress` for command `download_file`: invalid type: string \"__CHANNEL__:01\", expected a channel"},
        {"download_file", {{"url", peer.url("/")}, {"filePath", target}, {"onProgress", 5}},
         "invalid args `onProgress` for command `download_file`: invalid type: integer `5`, expected a channel"},
        {"download_file", {{"url", peer.url("/")}, {"filePath", target}},
         "invalid args `onProgress` for command `download_file`: command download_file missing required key onProgress"},
        {"download_file", {{"url", peer.url("/")}, {"filePath", target}, {"headers", {{"a", 1}}}, {"onProgress", "__CHANNEL__:1"}},
         "invalid args `headers` for command `download_file`: invalid type: integer `1`, expected a string"},
        {"ga_track_event", {{"event", {{"name", "click"}, {"params", {{"n", nullptr}}}}}},
         "invalid args `event` for command `ga_track_event`: data did not match any variant of untagged enum GaParamValue"},
        {"ga_track_event", {{"event", {{"name", "click"}}}},
         "invalid args `event` for command `ga_track_event`: missing field `params`"},
    };
    // The arguments are printed on failure because several cases share one command name.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.args.dump();
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_FALSE(fs::exists(target));
    // is_online is handled but not granted to pages.
    EXPECT_EQ(error_of("is_online", Json::object()), "Command plugin:misc|is_online not allowed by ACL");
}
