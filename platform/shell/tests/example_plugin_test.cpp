// The example plugin of README.md, compiled and driven as the interface would.
#include "platform/shell/tests/fixture.hpp"

#include <atomic>

namespace helloworld {

using namespace orvia;

// Atomic because the managed state is one object shared by all users of the application handle.
struct Counter { std::atomic<int> pings{0}; };

Result<shell::JsonValue> ping(shell::AppHandle& app, const shell::CommandCall& call) {
    auto value = call.args.value("value", std::string());
    app.state<Counter>().pings++;
    // The event is named "plugin:helloworld:pinged". A failed emit ends the command with that
    // error, although the ping has already been counted.
    ORVIA_TRY(app.emit_untyped(shell::plugin_event_name("helloworld", "pinged"), value));
    return shell::JsonValue(value);
}

// Takes the handle and the call by value, so both outlive the suspension in the sleep.
shell::asio::awaitable<Result<shell::JsonValue>> slow_ping(shell::AppHandle, shell::CommandCall call) {
    co_await shell::sleep_for(std::chrono::milliseconds(10));
    co_return shell::JsonValue(call.args.value("value", std::string()));
}

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder("helloworld")
        .setup([](shell::AppHandle& app) -> Result<void> {
            // Managed during setup, which runs while the application is built, so `ping` finds the
            // counter on its first call.
            app.manage(std::make_shared<Counter>());
            return {};
        })
        .commands({shell::sync_command("ping", ping), shell::async_command("slow_ping", slow_ping)})
        .build();
}

}  // namespace helloworld

namespace orvia::shell {
namespace {

TEST(ExamplePlugin, AnswersTheInterface) {
    testing::Harness h;
    Builder builder;
    builder.plugin(helloworld::init());
    ASSERT_TRUE(h.build(std::move(builder),
                        testing::test_context({"plugin:helloworld|ping", "plugin:helloworld|slow_ping"})));
    h->start();
    ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "main", .url = "/main"}));
    EXPECT_EQ(*h->invoke("main", "plugin:helloworld|ping", {{"value", "x"}}), "x");
    EXPECT_EQ(*h->invoke("main", "plugin:helloworld|slow_ping", {{"value", "y"}}), "y");
    // Only `ping` touches the counter and emits, so two commands leave one ping and one event.
    EXPECT_EQ(h.handle().state<helloworld::Counter>().pings.load(), 1);
    EXPECT_EQ(h->emitted("plugin:helloworld:pinged").size(), 1u);
}

}  // namespace
}  // namespace orvia::shell
