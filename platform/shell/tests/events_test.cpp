/*
 * Checks how events travel between native code and pages: who receives them, which names are
 * accepted, and when listening ends. Pages listen, unlisten and emit through the `plugin:event`
 * commands, while native code uses the application handle. Native listeners run during the emit,
 * whereas deliveries to webviews are read from the test driver's record after a pump. A page that
 * starts loading loses the listeners of the page before it.
 */
#include "platform/shell/tests/fixture.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <map>
#include <thread>

namespace orvia::shell {
namespace {

using testing::Harness;
using testing::test_context;

// The event commands need grants like other plugin commands, hence the list. Both windows exist
// from the start, but neither listens until a test asks for it.
struct EventsTest : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(h.build(Builder{}, test_context({"plugin:event|listen", "plugin:event|unlisten",
                                                     "plugin:event|emit", "plugin:event|emit_to"})));
        h->start();
        ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "main", .url = "/main"}));
        ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "indicator", .url = "/indicator"}));
    }
    // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on
    // with the failure recorded.
    void interface_listens(const char* webview, const char* event, int id) {
        auto reply = h->invoke(webview, "plugin:event|listen", {{"event", event}, {"handler", id}});
        ASSERT_TRUE(reply) << reply.error().message;
    }
    // Looks only at the latest delivery of the event. An empty result can mean that nothing was
    // delivered or that the latest delivery had no webviews.
    std::vector<std::string> receivers(const std::string& name) {
        auto delivered = h->emitted(name);
        return delivered.empty() ? std::vector<std::string>{} : delivered.back().webviews;
    }
    Harness h;
};

TEST_F(EventsTest, EmitReachesNativeListenersAndListeningWebviews) {
    std::vector<std::string> native;
    ASSERT_TRUE(h.handle().listen("gateway:status-changed", [&](const Event& e) {
        native.push_back(e.payload.dump());
    }));
    interface_listens("main", "gateway:status-changed", 1);
    ASSERT_TRUE(h.handle().emit_untyped("gateway:status-changed", JsonValue{{"status", "running"}, {"port", 51834}}));
    // The pump comes before the record is read; the emit alone does not promise that the webviews
    // have been served.
    h->pump();
    EXPECT_THAT(native, ::testing::ElementsAre(R"({"status":"running","port":51834})"));
    // `indicator` is missing because it has not listened yet.
    EXPECT_THAT(receivers("gateway:status-changed"), ::testing::ElementsAre("main"));
    // emit_to: only that target's webviews; native listeners still hear it.
    interface_listens("indicator", "gateway:status-changed", 2);
    ASSERT_TRUE(h.handle().emit_untyped_to("indicator", "gateway:status-changed", nullptr));
    h->pump();
    EXPECT_THAT(receivers("gateway:status-changed"), ::testing::ElementsAre("indicator"));
    // The native listener heard both events, including the one aimed at `indicator`.
    EXPECT_EQ(native.size(), 2u);
}

// The backend is told, per listening webview, the handler ids of the event: listened, unlistened
// and dropped with the page that registered them.
TEST_F(EventsTest, WebviewsAreToldTheirHandlerIds) {
    interface_listens("main", "sync:progress", 1);
    interface_listens("main", "sync:progress", 2);
    interface_listens("main", "sync:other", 3);
    interface_listens("indicator", "sync:progress", 4);
    // Each call emits once more and returns the targets of that newest delivery, so the
    // expectations below do not see older ones.
    auto targets_of_emit = [&] {
        EXPECT_TRUE(h.handle().emit_untyped("sync:progress", nullptr));
        h->pump();
        auto delivered = h->emitted("sync:progress");
        return delivered.empty() ? std::vector<EventTarget>{} : delivered.back().targets;
    };
    // Ids are grouped by webview, with `indicator` ahead of `main`. Id 3 is absent because it
    // belongs to another event.
    EXPECT_THAT(targets_of_emit(), ::testing::ElementsAre(EventTarget{"indicator", {4}}, EventTarget{"main", {1, 2}}));
    // `eventId` is the same number that was given as `handler` when listening.
    auto reply = h->invoke("main", "plugin:event|unlisten", {{"event", "sync:progress"}, {"eventId", 1}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_THAT(targets_of_emit(), ::testing::ElementsAre(EventTarget{"indicator", {4}}, EventTarget{"main", {2}}));
    // `main` still held id 2. When its new page starts, it leaves the targets altogether instead
    // of staying with an empty list.
    h->page_load("main", "app://localhost/main", PageLoad::Kind::Started);
    EXPECT_THAT(targets_of_emit(), ::testing::ElementsAre(EventTarget{"indicator", {4}}));
}

TEST_F(EventsTest, NamesAreChecked) {
    // Besides letters, the accepted names use colon, slash, hyphen and underscore.
    for (const char* good : {"menu:show-about", "recording://state-changed", "tessary-module-window-closed",
                             "plugin:windows:window-destroyed", "a_b"})
        EXPECT_TRUE(h.handle().emit_untyped(good, nullptr)) << good;
    // Covers the empty name, a space, punctuation outside the accepted set, a non-ASCII letter and
    // a control character. Listening is refused under the same rule as emitting.
    for (const char* bad : {"", "has space", "semi;colon", "dot.ted", "ümlaut", "new\nline"}) {
        auto emitted = h.handle().emit_untyped(bad, nullptr);
        EXPECT_FALSE(emitted) << bad;
        EXPECT_FALSE(h.handle().listen(bad, [](const Event&) {})) << bad;
    }
    // The event name is valid here, so the refusal is due to the target label.
    EXPECT_FALSE(h.handle().emit_untyped_to("bad target", "ok", nullptr));
    EXPECT_EQ(plugin_event_name("windows", "navigate"), "plugin:windows:navigate");
}

TEST_F(EventsTest, UnlistenAndNewPagesStopDelivery) {
    int heard = 0;
    auto id = h.handle().listen("tick", [&](const Event&) { ++heard; });
    ASSERT_TRUE(id);
    interface_listens("main", "tick", 7);
    ASSERT_TRUE(h.handle().emit_untyped("tick", 1));
    // Done before the pump on purpose: `heard` can be 1 below only if the listener ran during the
    // first emit.
    h.handle().unlisten(*id);
    ASSERT_TRUE(h.handle().emit_untyped("tick", 2));
    h->pump();
    EXPECT_EQ(heard, 1);
    // Removing the native listener leaves the page's own listener in place.
    EXPECT_THAT(receivers("tick"), ::testing::ElementsAre("main"));
    // A new page load drops the old page's listeners.
    h->page_load("main", "orvia-ui://localhost/main", PageLoad::Kind::Started);
    ASSERT_TRUE(h.handle().emit_untyped("tick", 3));
    h->pump();
    // The latest delivery is now that of tick 3, recorded with no webviews.
    EXPECT_TRUE(receivers("tick").empty());
    // And the interface can unlisten itself.
    interface_listens("main", "tick", 8);
    ASSERT_TRUE(h->invoke("main", "plugin:event|unlisten", {{"event", "tick"}, {"eventId", 8}}));
    ASSERT_TRUE(h.handle().emit_untyped("tick", 4));
    h->pump();
    EXPECT_TRUE(receivers("tick").empty());
}

TEST_F(EventsTest, InterfaceEmitsReachNativeListeners) {
    std::string payload;
    ASSERT_TRUE(h.handle().listen("app-request-exit", [&](const Event& e) { payload = e.payload.dump(); }));
    ASSERT_TRUE(h->invoke("main", "plugin:event|emit", {{"event", "app-request-exit"}, {"payload", {{"x", 1}}}}));
    // Checked without a pump, as native listeners have run by the time the page's emit returns.
    EXPECT_EQ(payload, R"({"x":1})");
    auto bad = h->invoke("main", "plugin:event|emit", {{"event", 5}});
    ASSERT_FALSE(bad);
    // A wrong type is reported with the argument's name and the short command name, without the
    // plugin prefix.
    EXPECT_EQ(bad.error().message, "invalid args `event` for command `emit`: expected a string");
}

TEST_F(EventsTest, EmitsFromManyThreadsAllArriveInEachThreadsOrder) {
    constexpr int THREADS = 8, EACH = 200;
    std::atomic<int> native{0};
    ASSERT_TRUE(h.handle().listen("progress", [&](const Event&) { ++native; }));
    interface_listens("main", "progress", 1);
    auto app = h.handle();
    std::atomic<int> listeners_added{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Listening and unlistening while others emit must be safe.
            auto extra = app.listen("progress", [](const Event&) {});
            ++listeners_added;
            for (int i = 0; i < EACH; ++i) (void)app.emit_untyped("progress", JsonValue{{"t", t}, {"i", i}});
            if (extra) app.unlisten(*extra);
        });
    }
    // Pumps while the threads are still emitting, until all 8 * 200 = 1600 deliveries are
    // recorded.
    ASSERT_TRUE(h->pump_until([&] { return h->emitted("progress").size() == THREADS * EACH; }));
    for (auto& thread : threads) thread.join();
    // Read after the joins, when each emit has returned and so has run its native listener.
    EXPECT_EQ(native.load(), THREADS * EACH);
    std::map<int, int> next;
    for (auto& delivered : h->emitted("progress")) {
        int t = delivered.event.payload["t"], i = delivered.event.payload["i"];
        // The map starts each thread's counter at 0, so its events must come as 0, 1, 2 and so on.
        // Threads may interleave freely: t0 i0, t1 i0, t0 i1 passes, while t0 i1 before t0 i0
        // fails.
        EXPECT_EQ(i, next[t]++) << "thread " << t;
        EXPECT_THAT(delivered.webviews, ::testing::ElementsAre("main"));
    }
}

}  // namespace
}  // namespace orvia::shell
