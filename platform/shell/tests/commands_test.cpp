#include "platform/shell/tests/fixture.hpp"

#include <thread>

namespace orvia::shell {
namespace {

using testing::Harness;
using testing::test_context;

std::unique_ptr<Plugin> echo_plugin() {
    return PluginBuilder("echo")
        .commands({
            sync_command("say", [](AppHandle&, const CommandCall& call) -> Result<JsonValue> {
                return JsonValue(call.args.value("text", std::string()));
            }),
            sync_command("refuse", [](AppHandle&, const CommandCall&) -> Result<JsonValue> {
                return fail("no thanks");
            }),
            async_command("later", [](AppHandle, CommandCall call) -> asio::awaitable<Result<JsonValue>> {
                co_await sleep_for(std::chrono::milliseconds(1));
                auto read = [call] { return call.args.value("text", std::string()); };
                auto text = co_await spawn_blocking(std::move(read));
                co_return JsonValue(text + "!");
            }),
        })
        .build();
}

TEST(Commands, PluginCommandRoundTrip) {
    Harness h;
    Builder builder;
    builder.plugin(echo_plugin());
    ASSERT_TRUE(h.build(std::move(builder), test_context({"plugin:echo|say", "plugin:echo|later",
                                                          "plugin:echo|refuse"})));
    h->start();
    ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "main", .url = "/main"}));
    auto reply = h->invoke("main", "plugin:echo|say", {{"text", "hi"}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, "hi");
    auto later = h->invoke("main", "plugin:echo|later", {{"text", "hi"}});
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(*later, "hi!");
    auto refused = h->invoke("main", "plugin:echo|refuse");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no thanks");
}

}  // namespace
}  // namespace orvia::shell
