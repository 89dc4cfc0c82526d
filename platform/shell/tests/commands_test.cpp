/*
 * Sends commands from headless pages through the permission check to plugin and application
 * handlers, then compares the replies and exact error texts. A call is checked against the granted
 * list first, looked up next and answered last, either directly, by a coroutine, or by a thread
 * that has taken over the responder. The two plugins built at the top are the targets, and
 * RoutingTest registers both next to one application command. Work on other threads gets its reply
 * to the page through the test driver, so the tests pump until a condition holds.
 */
#include "platform/shell/tests/fixture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace orvia::shell {
namespace {

using testing::Harness;
using testing::test_context;

// Both `say` and `later` read `text` with an empty default, so a call without that key succeeds
// with an empty string instead of failing.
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
                // The handle and the call are taken by value because the coroutine suspends here;
                // references to the caller's objects could dangle by the time it resumes.
                co_await sleep_for(std::chrono::milliseconds(1));
                // The closure owns a copy of the call, so the blocking work does not depend on
                // this coroutine's frame.
                auto read = [call] { return call.args.value("text", std::string()); };
                auto text = co_await spawn_blocking(std::move(read));
                // The added mark tells the two paths apart: "hi" comes back as "hi!" only through
                // the coroutine.
                co_return JsonValue(text + "!");
            }),
        })
        .build();
}

TEST(Commands, PluginCommandRoundTrip) {
    Harness h;
    Builder builder;
    builder.plugin(echo_plugin());
    // `refuse` is granted too, so its failure below comes from the handler and not from the
    // permission check.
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
    // The handler's own text reaches the caller with nothing added in front.
    EXPECT_EQ(refused.error().message, "no thanks");
}

// Answers from a thread of its own, keeps the responder for a while, or drops it.
std::unique_ptr<Plugin> threaded_plugin(std::atomic<int>* answers_sent) {
    return PluginBuilder("threaded")
        .invoke_handler([answers_sent](AppHandle&, CommandCall& call, Responder& responder) -> bool {
            if (call.name == "from_thread") {
                // The lambda is mutable because the responder captured in it would otherwise be
                // const.
                std::thread([responder = std::move(responder), answers_sent]() mutable {
                    responder.resolve(JsonValue{{"thread", "other"}, {"a", 1}});
                    responder.reject("second answer is ignored");
                    // Counted after both calls, so a test that sees the new value knows the second
                    // answer has already been tried.
                    ++*answers_sent;
                }).detach();
                return true;
            }
            if (call.name == "drop") {
                // The thread does nothing, and the responder is destroyed unanswered together with
                // the closure.
                std::thread([responder = std::move(responder)] {}).detach();
                return true;
            }
            // Other names are left unhandled, which the caller sees as a "not found" error.
            return false;
        })
        .build();
}

// Two pages share one application: `main` shows an application page and `site` a remote one, so
// the same command can be tried from both sides of the permission check.
struct RoutingTest : ::testing::Test {
    void SetUp() override {
        Builder builder;
        builder.plugin(echo_plugin()).plugin(threaded_plugin(&answers_sent));
        builder.invoke_handler(make_invoke_handler({
            sync_command("frontend_log", [](AppHandle&, const CommandCall& call) -> Result<JsonValue> {
                return JsonValue(call.args.value("message", std::string()));
            }),
        }));
        // `plugin:echo|missing` and `plugin:ghost|any` are granted although nothing answers them;
        // without the grant the check would refuse them before the lookup could fail.
        // `frontend_log` is not listed, yet `main` may call it.
        ASSERT_TRUE(h.build(std::move(builder),
                            test_context({"plugin:echo|say", "plugin:echo|missing", "plugin:ghost|any",
                                          "plugin:threaded|from_thread", "plugin:threaded|drop"})));
        h->start();
        ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "main", .url = "/main"}));
        ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "site", .url = "https://example.com/"}));
    }
    // Declared before the harness so that it is destroyed after it: the plugin and its detached
    // threads hold a pointer to this counter.
    std::atomic<int> answers_sent{0};
    Harness h;
};

// The error text shows which stage stopped the call. A refusal quotes the full name, while a
// failed lookup of a plugin command quotes only the part after the bar: `plugin:echo|missing`
// gives "Command missing not found". Names lacking the bar or one of the two parts end as
// refusals.
TEST_F(RoutingTest, ErrorTextsOfRefusedAndUnknownCommands) {
    struct Case {
        const char* webview;
        const char* command;
        const char* error;  // nullptr: succeeds
    } cases[] = {
        {"main", "plugin:echo|say", nullptr},
        {"main", "plugin:echo|other", "Command plugin:echo|other not allowed by ACL"},
        {"main", "plugin:echo|missing", "Command missing not found"},       // granted, not handled
        {"main", "plugin:ghost|any", "Command any not found"},              // no such plugin
        {"site", "plugin:echo|say", "Command plugin:echo|say not allowed by ACL"},  // remote page
        {"main", "frontend_log", nullptr},                                  // own command, own page
        {"main", "nonexistent", "Command nonexistent not found"},
        {"site", "frontend_log", "Command frontend_log not allowed by ACL"},  // own command, remote page
        {"main", "plugin:echo", "Command plugin:echo not allowed by ACL"},
        {"main", "plugin:|say", "Command plugin:|say not allowed by ACL"},
        {"main", "plugin:echo|", "Command plugin:echo| not allowed by ACL"},
    };
    for (const auto& c : cases) {
        // One argument object serves each row: `say` reads `text`, `frontend_log` reads `message`,
        // and the other key is ignored.
        auto reply = h->invoke(c.webview, c.command, {{"text", "x"}, {"message", "m"}});
        if (!c.error) {
            EXPECT_TRUE(reply) << c.command << ": " << reply.error().message;
        } else {
            // Stops at a wrong success, because the next line reads an error that would not exist.
            ASSERT_FALSE(reply) << c.command;
            EXPECT_EQ(reply.error().message, c.error);
        }
    }
}

TEST_F(RoutingTest, ArgumentsMustBeAnObject) {
    auto reply = h->invoke("main", "plugin:echo|say", nlohmann::json::array({1, 2}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "invalid args for command `plugin:echo|say`: expected a JSON object");
    // Null counts as an empty set of arguments, unlike the array above, and `say` falls back to
    // its default.
    EXPECT_TRUE(h->invoke("main", "plugin:echo|say", nullptr));  // no arguments at all
}

TEST_F(RoutingTest, RawArgumentTextIsReadStrictly) {
    auto ok = h->invoke_text("main", "plugin:echo|say", R"({"text":"hi"})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, "hi");
    // The column is that of the closing quote of the second key: the first pair fills columns 2 to
    // 11, the comma is 12, and the repeated "text" with its quotes runs from 13 to 18.
    auto duplicate = h->invoke_text("main", "plugin:echo|say", R"({"text":"a","text":"b"})");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message,
              "invalid args for command `plugin:echo|say`: duplicate key `text` at line 1 column 18");
    auto broken = h->invoke_text("main", "plugin:echo|say", "{");
    ASSERT_FALSE(broken);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the parser's own wording open.
    EXPECT_EQ(broken.error().message.rfind("invalid args for command `plugin:echo|say`: ", 0), 0u);
    // Raw text goes through the same permission check: well-formed arguments do not help the
    // remote page.
    EXPECT_FALSE(h->invoke_text("site", "plugin:echo|say", R"({"text":"x"})"));
}

TEST_F(RoutingTest, CapabilityCheckSeesTheCaller) {
    // Declared before the harness below, since the check held by that application writes into it
    // by reference.
    std::vector<std::string> seen;
    ShellContext context = test_context();
    context.capability_check = [&seen](const CapabilityQuery& q) -> Result<void> {
        seen.push_back(std::string(q.plugin) + "|" + std::string(q.command) + "|" + std::string(q.window) +
                       "|" + std::string(q.webview) + "|" + std::string(q.url) + "|" + (q.local ? "local" : "remote"));
        // Refusing each query with a text of its own proves that the reply came from this check
        // and that its error is passed on unchanged.
        return fail("refused by test");
    };
    Harness other;
    Builder builder;
    builder.plugin(echo_plugin());
    ASSERT_TRUE(other.build(std::move(builder), context));
    ASSERT_TRUE(other.handle().create_window(WindowConfig{.label = "main", .url = "/main"}));
    // A second webview inside the window `main` makes the window and webview labels differ, so a
    // mix-up of the two would show in the recorded queries.
    auto child = other.handle().get_window("main").value()->add_child_webview(
        WebviewConfig{.label = "content", .url = "https://example.com/x"});
    ASSERT_TRUE(child);
    EXPECT_EQ(other->invoke("main", "plugin:echo|say").error().message, "refused by test");
    EXPECT_EQ(other->invoke("content", "plugin:echo|say").error().message, "refused by test");
    EXPECT_THAT(seen, ::testing::ElementsAre("echo|say|main|main|orvia-ui://localhost/main|local",
                                             "echo|say|main|content|https://example.com/x|remote"));
}

TEST_F(RoutingTest, ResponderAnswersOnceFromAnotherThread) {
    auto reply = h->invoke("main", "plugin:threaded|from_thread");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->dump(), R"({"thread":"other","a":1})");  // key order kept
    // The ignored second answer never reaches the page: exactly one reply was delivered.
    ASSERT_TRUE(h->pump_until([&] { return answers_sent.load() == 1; }));
}

TEST_F(RoutingTest, DroppedResponderAnswersWithAnError) {
    auto reply = h->invoke("main", "plugin:threaded|drop");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "command plugin:threaded|drop was dropped without an answer");
}

TEST_F(RoutingTest, ManyCallsAnsweredFromWorkersAllArrive) {
    constexpr int CALLS = 300;
    std::vector<std::shared_ptr<PendingReply>> pending;
    // Starting does not wait for an answer, so up to 300 calls are open at once, each with a
    // thread of its own.
    for (int i = 0; i < CALLS; ++i)
        pending.push_back(h->start_invoke(h->caller_of("main"), "plugin:threaded|from_thread"));
    // The replies are collected by pumping on the test thread while the workers are still
    // answering.
    ASSERT_TRUE(h->pump_until([&] {
        return std::all_of(pending.begin(), pending.end(), [](auto& p) { return p->ready(); });
    }));
    for (auto& p : pending) EXPECT_TRUE(*p->get());
    // A reply can arrive before its thread has raised the counter, so this second wait is needed
    // before the fixture goes away.
    ASSERT_TRUE(h->pump_until([&] { return answers_sent.load() == CALLS; }));
}

}  // namespace
}  // namespace orvia::shell
