// The real application's main page downloads from a loopback server with a Channel of its
// client module: progress arrives on the channel in the order sent, through the real GTK bridge
// and capability check, and the file is on disk.

#include "plugins/misc/tests/http_peer.hpp"
#include "tests/app/process.hpp"
#include "tests/webdriver/webdriver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvia::webdriver {
namespace {

using app_test::Home;
using namespace orvia::misc::testing;

// The page's side: a Channel collects the messages; the result comes once the reply is in and
// the channel has carried its final message.
constexpr std::string_view DOWNLOAD = R"JS(
const [url, filePath, total, done] = arguments;
import("/assets/api.js").then(async ({ invoke, Channel }) => {
  const messages = [];
  let finished;
  const last = new Promise((resolve) => { finished = resolve; });
  const channel = new Channel((message) => {
    messages.push(message);
    if (messages.length > 1 && message.progress === 100 && message.downloaded === total) finished();
  });
  try {
    const path = await invoke("plugin:misc|download_file", { url, filePath, onProgress: channel });
    await Promise.race([last, new Promise((resolve) => setTimeout(resolve, 10000))]);
    done({ ok: true, path, messages });
  } catch (error) {
    done({ ok: false, error: String(error), messages });
  } finally {
    channel.close();
  }
});
)JS";

TEST(DownloadChannel, ThePageReceivesDownloadProgressInOrderOnItsChannel) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
    constexpr std::size_t SIZE = 40'000;
    HttpPeer peer([](const PeerRequest&) {
        Reply r = reply(200, "OK", std::string(SIZE, 'z'), 8);
        r.gap = std::chrono::milliseconds(30);
        return r;
    });
    Home home;
    auto driver = Driver::start({.env = home.environment("gtk")});
    ASSERT_TRUE(driver) << driver.error().message;
    auto created = Session::create(**driver);
    ASSERT_TRUE(created) << created.error().message << "\n" << (*driver)->log();
    auto& session = **created;
    ASSERT_TRUE(switch_to_page(session, "/main"));
    ASSERT_TRUE(session.set_script_timeout(std::chrono::seconds(30)));

    const std::filesystem::path target = home.path() / "downloads" / "file.bin";
    auto outcome = session.execute_async_script(DOWNLOAD, Json::array({peer.url("/file"), target.string(), SIZE}));
    ASSERT_TRUE(outcome) << outcome.error().message << "\n" << (*driver)->log();
    ASSERT_TRUE(outcome->value("ok", false)) << outcome->dump();
    EXPECT_EQ((*outcome)["path"], target.string());
    EXPECT_EQ(std::filesystem::file_size(target), SIZE);

    const auto& messages = (*outcome)["messages"];
    ASSERT_GE(messages.size(), 3u) << messages.dump();
    EXPECT_EQ(messages.front(), Json({{"downloaded", 0}, {"total", SIZE}, {"progress", 0}}));
    EXPECT_EQ(messages.back(), Json({{"downloaded", SIZE}, {"total", SIZE}, {"progress", 100}}));
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
        EXPECT_GE(messages[i]["downloaded"], messages[i - 1]["downloaded"]) << messages.dump();
        EXPECT_GT(messages[i]["progress"], messages[i - 1]["progress"]) << messages.dump();
    }
    EXPECT_TRUE(session.remove());
    EXPECT_EQ(session.wait_for_exit(std::chrono::seconds(30)), 0) << (*driver)->log();
}

}  // namespace
}  // namespace orvia::webdriver
