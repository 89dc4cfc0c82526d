/*
 * Drives windows and webviews through a Harness and compares three views of the outcome: the
 * models, the requests recorded by the backend and the events heard by listeners. The fixture's
 * listeners write window events and page loads into one list, so tests can check their order as
 * well. The test thread acts as the main thread: posted work and the window manager's answers take
 * effect when it pumps. Tests with worker threads therefore pump until the workers are finished
 * and join them afterwards.
 */
#include "platform/shell/tests/fixture.hpp"

#include <gmock/gmock.h>

#include <thread>

namespace orvia::shell {
namespace {

using testing::Harness;

// Starts an application whose listeners record what they hear as "label:what". The window labelled
// "main" refuses to close, which gives the tests one window of each kind; any other label closes
// normally.
struct WindowTest : ::testing::Test {
    void SetUp() override {
        Builder builder;
        builder.on_window_event([this](AppHandle&, const Window& window, const WindowEvent& event) {
            events.push_back(window.label() + ":" + std::string(to_string(event.kind)));
            // The refusal is made on the event itself, while the listener is being called.
            if (event.kind == WindowEvent::Kind::CloseRequested && window.label() == "main") event.close.prevent_close();
        });
        builder.on_page_load([this](AppHandle&, const Webview& webview, const PageLoad& load) {
            events.push_back(webview.label() + ":" + (load.kind == PageLoad::Kind::Started ? "started " : "finished ") + load.url);
        });
        ASSERT_TRUE(h.build(std::move(builder)));
        h->start();
    }
    // Declared before the harness and so destroyed after it: listeners that fire while the harness
    // goes down still have a list to write to.
    std::vector<std::string> events;
    Harness h;
};

TEST_F(WindowTest, CreateWithSettingsAndReadThemBack) {
    auto window = h.handle().create_window(WindowConfig{.label = "tessary-module-notes", .url = "/tessary-module",
                                                        .title = "Talvoro", .inner_size = {720, 540},
                                                        .min_inner_size = Size{420, 300}, .center = true});
    ASSERT_TRUE(window) << window.error().message;
    auto model = h->window("tessary-module-notes");
    ASSERT_TRUE(model);
    // The path given in the config is stored as a full address under the application's own scheme.
    EXPECT_EQ(model->url, "orvia-ui://localhost/tessary-module");
    EXPECT_EQ(model->config.title, "Talvoro");
    EXPECT_EQ(model->config.min_inner_size, (Size{420, 300}));
    EXPECT_TRUE(model->visible);
    EXPECT_TRUE(model->focused);
    // Half of what the window leaves free: (1920 - 720) / 2 = 600 and (1080 - 540) / 2 = 270.
    EXPECT_EQ(model->position, (Position{600, 270}));  // centred on the 1920x1080 monitor
    EXPECT_EQ(window->current_monitor().value()->name, "headless-0");

    // The first label is well formed and fails because it is taken; the other two break the rules
    // for labels, one by being empty and one by its space.
    struct Bad {
        const char* label;
        const char* error;
    } bad[] = {
        {"tessary-module-notes", "a window with the label `tessary-module-notes` already exists"},
        {"", "invalid window label ``: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed"},
        {"a b", "invalid window label `a b`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed"},
    };
    for (auto& b : bad) {
        auto again = h.handle().create_window(WindowConfig{.label = b.label});
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, b.error);
    }
}

TEST_F(WindowTest, ConcurrentCreationOfOneLabelSucceedsOnce) {
    auto app = h.handle();
    std::atomic<int> created{0}, refused{0}, done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            (app.create_window(WindowConfig{.label = "main"}) ? created : refused)++;
            ++done;
        });
    // The test thread keeps pumping until all six have their result and joins afterwards. Joining
    // first would stop the pump that those results may depend on.
    ASSERT_TRUE(h->pump_until([&] { return done == 6; }));
    for (auto& t : threads) t.join();
    // Whichever thread comes first gets the label; the other five must see it as taken, with no
    // second window made in between.
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(refused.load(), 5);
}

TEST_F(WindowTest, CloseRequestCanBePreventedDestroyCannot) {
    ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "main"}));
    ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "tessary-module-x"}));
    h->close_button("main");
    // Nobody prevents this one, so the same button that left "main" standing removes the window.
    h->close_button("tessary-module-x");
    EXPECT_TRUE(h->window("main"));
    EXPECT_FALSE(h->window("tessary-module-x"));
    ASSERT_TRUE(h.handle().get_window("main").value()->destroy());
    // destroy() is posted even from the main thread, so the window is still there until the pump
    // runs.
    h->pump();
    EXPECT_FALSE(h->window("main"));
    // "main" has a single close-requested, from the button: destroy() asks nobody and goes
    // straight to destroyed.
    EXPECT_THAT(events, ::testing::ElementsAre("main:close-requested", "tessary-module-x:close-requested",
                                               "tessary-module-x:destroyed", "main:destroyed"));
}

TEST_F(WindowTest, SettersFromWorkersAreAcceptedThenApplied) {
    // Created hidden, so that show() has a visible effect to check.
    ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "main", .visible = false}));
    auto app = h.handle();
    std::atomic<bool> done{false};
    // Starts as a failure, so the check below passes only if show() really stored a success.
    Result<void> shown = fail("not yet");
    std::thread worker([&] {
        // The first star opens the Result, the second the optional inside it, which is empty when
        // there is no such window.
        auto window = **app.get_window("main");
        shown = window.show();
        (void)window.set_always_on_top(true);
        (void)window.set_position(Position{240, 50});
        (void)window.set_focus();
        done = true;
    });
    ASSERT_TRUE(h->pump_until([&] { return done.load(); }));
    worker.join();
    // The wait above ends as soon as the worker is done, which can be before its last queued
    // setters have run.
    h->pump();
    EXPECT_TRUE(shown);
    auto model = *h->window("main");
    EXPECT_TRUE(model.visible);
    EXPECT_TRUE(model.focused);
    EXPECT_TRUE(model.config.always_on_top);
    EXPECT_EQ(model.position, (Position{240, 50}));
    auto requests = h->backend().requests();
    // Requests reach the backend in the order in which the worker made them.
    EXPECT_THAT(requests, ::testing::ElementsAre(::testing::StartsWith("main:create"), "main:show",
                                                 "main:always_on_top", "main:position", "main:focus"));
}

TEST_F(WindowTest, OsEventsUpdateTheModelAndReachListeners) {
    ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "main"}));
    // Created without focus, so "main" holds it until the event below moves it.
    ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "indicator", .focused = false}));
    WindowEvent resized;
    resized.kind = WindowEvent::Kind::Resized;
    resized.size = {1000, 700};
    h->window_event("main", resized);
    WindowEvent focused;
    focused.kind = WindowEvent::Kind::Focused;
    focused.focused = true;
    h->window_event("indicator", focused);
    EXPECT_EQ(h->window("main")->config.inner_size, (Size{1000, 700}));
    // No event was sent for "main": its flag drops because another window gained the focus.
    EXPECT_FALSE(h->window("main")->focused);
    EXPECT_TRUE(h->window("indicator")->focused);
    EXPECT_THAT(events, ::testing::ElementsAre("main:resized", "indicator:focused"));
    // Off every monitor: no current monitor.
    ASSERT_TRUE(h.handle().get_window("main").value()->set_position(Position{-5000, -5000}));
    // The query succeeds and holds an empty optional; being off every monitor is an answer, not an
    // error.
    EXPECT_EQ(*h.handle().get_window("main").value()->current_monitor(), std::nullopt);
}

TEST_F(WindowTest, StatesAreWhatTheWindowManagerReports) {
    ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "main"}));
    auto window = **h.handle().get_window("main");
    // On the main thread the request runs in place; the answer comes later.
    ASSERT_TRUE(window.maximize());
    // The accepted request has not touched the model: the state stays false until the window
    // manager's answer is pumped.
    EXPECT_FALSE(*window.is_maximized());
    h->pump();
    EXPECT_TRUE(*window.is_maximized());

    using Request = Result<void> (*)(const Window&);
    // Each step starts from the state the one before it left, the first from the maximised window
    // above, so the order of the rows matters. Minimising keeps the maximised flag, which is why
    // unminimize comes back to a maximised window.
    const struct {
        const char* name;
        Request request;
        WindowStates after;
        bool resized;  // a desktop resizes a window whose maximised or full-screen state changes
    } steps[] = {
        {"minimize", [](const Window& w) { return w.minimize(); }, {true, true, false}, false},
        {"unminimize", [](const Window& w) { return w.unminimize(); }, {false, true, false}, false},
        {"fullscreen", [](const Window& w) { return w.set_fullscreen(true); }, {false, true, true}, true},
        {"unfullscreen", [](const Window& w) { return w.set_fullscreen(false); }, {false, true, false}, true},
        {"unmaximize", [](const Window& w) { return w.unmaximize(); }, {false, false, false}, true},
        {"unmaximize", [](const Window& w) { return w.unmaximize(); }, {false, false, false}, false},  // already
    };
    for (const auto& step : steps) {
        // Drops what earlier steps caused, so the comparison below sees this step alone.
        events.clear();
        ASSERT_TRUE(step.request(window)) << step.name;
        h->pump();
        EXPECT_EQ(h->window("main")->states, step.after) << step.name;
        EXPECT_EQ(h->backend().requests().back(), std::string("main:") + step.name);
        // The last row asks for a state the window already has: the request is still recorded, but
        // there is no resize.
        EXPECT_EQ(events, step.resized ? std::vector<std::string>{"main:resized"} : std::vector<std::string>{})
            << step.name;
    }
    EXPECT_EQ(*window.is_minimized(), false);
    EXPECT_EQ(*window.is_fullscreen(), false);

    // The user, through the window manager; asked from a worker, the answer waits for the main thread.
    h->window_manager_sets("main", {.minimized = true, .fullscreen = true});
    Result<bool> minimized = false;
    std::atomic<bool> answered{false};
    std::thread worker([&] {
        minimized = window.is_minimized();
        answered = true;
    });
    ASSERT_TRUE(h->pump_until([&] { return answered.load(); }));
    worker.join();
    EXPECT_TRUE(minimized.value());

    // A desktop without a window manager: requests are made, nothing changes.
    h->backend().set_window_manager_answers(false);
    ASSERT_TRUE(window.set_fullscreen(false));
    h->pump();
    // Still the state the user set above. The request succeeded, yet with nobody answering it the
    // model keeps its value.
    EXPECT_TRUE(*window.is_fullscreen());

    ASSERT_TRUE(window.set_skip_taskbar(true));
    // Read without a pump: this is a setting of the model, changed at once on the main thread, not
    // a state that waits for an answer.
    EXPECT_TRUE(h->window("main")->config.skip_taskbar);
    EXPECT_EQ(h->backend().requests().back(), "main:skip_taskbar");

    ASSERT_TRUE(window.destroy());
    h->pump();
    // The handle outlives its window, and the lookup by label now fails. maximize() reports it
    // directly too, because on the main thread the request runs in place.
    ASSERT_FALSE(window.is_maximized());
    EXPECT_EQ(window.is_maximized().error().message, "window `main` not found");
    EXPECT_FALSE(window.maximize());
}

TEST_F(WindowTest, OuterSizeIsTheInnerSizeAndTheFrame) {
    ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "main", .inner_size = {1200, 800}}));
    auto window = **h.handle().get_window("main");
    EXPECT_EQ(*window.outer_size(), (Size{1200, 800}));  // no frame yet
    h->frame_size("main", {2, 30});
    // The frame adds to both sides of the size: 1200 + 2 and 800 + 30.
    EXPECT_EQ(*window.outer_size(), (Size{1202, 830}));
    WindowEvent resized;
    resized.kind = WindowEvent::Kind::Resized;
    resized.size = {1000, 700};
    h->window_event("main", resized);
    // A resize event carries the inner size, so the frame is added again: 1000 + 2 and 700 + 30.
    EXPECT_EQ(*window.outer_size(), (Size{1002, 730}));
    // Centred by its frame on the 1920x1080 monitor.
    ASSERT_TRUE(window.center());
    // The outer size counts: (1920 - 1002) / 2 = 459 and (1080 - 730) / 2 = 175. The inner size
    // would have given 460 and 190.
    EXPECT_EQ(*window.outer_position(), (Position{459, 175}));
}

TEST_F(WindowTest, WebviewsAndPageLoads) {
    ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "main", .url = "/main"}));
    auto child = h.handle().get_window("main").value()->add_child_webview(
        WebviewConfig{.label = "tessary-browser-content-42", .url = "https://example.com/"});
    ASSERT_TRUE(child);
    // Refused because the window's own webview already goes by the window's label.
    auto duplicate = h.handle().get_window("main").value()->add_child_webview(WebviewConfig{.label = "main"});
    EXPECT_FALSE(duplicate);
    h->page_load("tessary-browser-content-42", "https://example.com/a", PageLoad::Kind::Started);
    h->page_load("tessary-browser-content-42", "https://example.com/a", PageLoad::Kind::Finished);
    // The address follows the page load, although nobody called navigate().
    EXPECT_EQ(*child->url(), "https://example.com/a");
    EXPECT_THAT(events, ::testing::ElementsAre("tessary-browser-content-42:started https://example.com/a",
                                               "tessary-browser-content-42:finished https://example.com/a"));
    // The window's own webview and the child.
    EXPECT_EQ(h->webviews().size(), 2u);
    ASSERT_TRUE(child->close());
    h->pump();
    EXPECT_EQ(h->webviews().size(), 1u);
    // A window's webviews go with it.
    ASSERT_TRUE(h.handle().get_window("main").value()->add_child_webview(WebviewConfig{.label = "overlay"}));
    ASSERT_TRUE(h.handle().get_window("main").value()->destroy());
    h->pump();
    EXPECT_TRUE(h->webviews().empty());
}

TEST_F(WindowTest, SchemeRequestsGoToTheirHandler) {
    // A harness of its own, because scheme handlers are part of the context given to build() and
    // the fixture's is already built.
    Harness other;
    auto context = testing::test_context();
    context.schemes["orvia-ui"] = [](const SchemeRequest& request) {
        return SchemeResponse{200, {{"Content-Type", "text/html"}}, "page " + request.url};
    };
    ASSERT_TRUE(other.build(Builder{}, context));
    auto served = other->scheme_request("orvia-ui", SchemeRequest{.url = "orvia-ui://localhost/main"});
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "page orvia-ui://localhost/main");
    // No handler was registered for this scheme, so the answer is 404 and not a failure of the
    // harness.
    EXPECT_EQ(other->scheme_request("asset", SchemeRequest{}).status, 404);
}

}  // namespace
}  // namespace orvia::shell
