/*
 * Follows an application from plugin setup through the ready event to its exit, mostly by
 * comparing a journal of strings written by plugin hooks and the run event handler. Building runs
 * the plugin setups, and starting runs the setup hook and then reports ready. An exit is first
 * requested, then destroys the windows, reports the exit and drops the plugins. Most tests drive
 * the loop from the test thread; the last ones run the real loop in a child process, because it
 * ends the process.
 */
#include "platform/shell/tests/fixture.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

namespace orvia::shell {
namespace {

using testing::Harness;
using testing::test_context;

// Records what happens to it in a shared journal.
std::unique_ptr<Plugin> journal_plugin(std::string name, std::vector<std::string>* journal,
                                       bool fail_setup = false) {
    // The hooks copy the name but keep only a pointer to the journal, so the vector must outlive
    // the application; even the drop hook still writes to it.
    return PluginBuilder(name)
        .setup([=](AppHandle&) -> Result<void> {
            // Written before the possible failure, so a plugin whose setup fails still shows that
            // it was tried.
            journal->push_back(name + ":setup");
            if (fail_setup) return fail("no agent home");
            return {};
        })
        .on_run_event([=](AppHandle&, const RunEvent& event) {
            // Other run events leave no entry, which keeps the expected journals short.
            if (std::holds_alternative<ReadyEvent>(event)) journal->push_back(name + ":ready");
            if (std::holds_alternative<ExitEvent>(event)) journal->push_back(name + ":exit");
        })
        .on_window_event([=](AppHandle&, const Window& window, const WindowEvent& event) {
            // Gives entries such as "gateway:main:destroyed": plugin, window label, event kind.
            journal->push_back(name + ":" + window.label() + ":" + std::string(to_string(event.kind)));
        })
        .on_drop([=](AppHandle&) { journal->push_back(name + ":drop"); })
        .build();
}

TEST(Lifecycle, SetupStepsInOrderThenSetupHookBeforeReady) {
    // Declared before the harness and so destroyed after it, as the plugins write here until they
    // are dropped.
    std::vector<std::string> journal;
    Builder builder;
    builder.plugin(journal_plugin("single-instance", &journal))
        .plugin(journal_plugin("misc", &journal))
        .plugin(journal_plugin("blocker", &journal))
        .setup([&](AppHandle&) -> Result<void> {
            journal.push_back("setup-hook");
            return {};
        });
    Harness h;
    ASSERT_TRUE(h.build(std::move(builder)));
    // Building has run the plugin setups in the order of registration, but not yet the setup hook.
    EXPECT_THAT(journal, ::testing::ElementsAre("single-instance:setup", "misc:setup", "blocker:setup"));
    // Starting runs the hook first, then reports ready to the plugins in order, and to this
    // handler last.
    h->start([&](AppHandle&, const RunEvent& event) {
        if (std::holds_alternative<ReadyEvent>(event)) journal.push_back("handler:ready");
    });
    h->start();  // the loop reports ready once
    EXPECT_THAT(journal, ::testing::ElementsAre("single-instance:setup", "misc:setup", "blocker:setup",
                                                "setup-hook", "single-instance:ready", "misc:ready",
                                                "blocker:ready", "handler:ready"));
}

TEST(Lifecycle, FailingSetupStepIsABuildError) {
    std::vector<std::string> journal;
    Builder builder;
    builder.plugin(journal_plugin("first", &journal))
        .plugin(journal_plugin("gateway", &journal, true))
        .plugin(journal_plugin("never", &journal));
    Harness h;
    auto built = h.build(std::move(builder));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, "failed to set up plugin `gateway`: no agent home");
    // Setup stops at the first failure: `never` is not tried. `first` was set up, yet it has no
    // drop entry at this point.
    EXPECT_THAT(journal, ::testing::ElementsAre("first:setup", "gateway:setup"));

    // The harness can be used again because a failed build returns before it stores an application
    // or a driver.
    Builder twice;
    twice.plugin(journal_plugin("a", &journal)).plugin(journal_plugin("a", &journal));
    auto duplicate = h.build(std::move(twice));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message, "plugin `a` is registered twice");
}

TEST(Lifecycle, ManagedStateByType) {
    struct Locale { std::string value; };
    struct Unmanaged {};
    Harness h;
    ASSERT_TRUE(h.build(Builder{}));
    auto app = h.handle();
    EXPECT_TRUE(app.manage(std::make_shared<Locale>(Locale{"en"})));
    // The return value tells whether the state was taken. A second one of the same type is turned
    // away, and the first stays as it was.
    EXPECT_FALSE(app.manage(std::make_shared<Locale>(Locale{"zh"})));  // first wins
    EXPECT_EQ(app.state<Locale>().value, "en");
    // A type that was not managed gives a null pointer here, so callers can test for it.
    EXPECT_EQ(app.try_state<Unmanaged>(), nullptr);
    std::thread other([app] { app.state<Locale>().value = "ja"; });  // copyable, any thread
    // Joining before the read below orders the write ahead of it; the string has no lock of its
    // own.
    other.join();
    // The change made on the other thread is visible, so lookups return the shared object and not
    // a copy.
    EXPECT_EQ(app.try_state<Locale>()->value, "ja");
    EXPECT_EQ(app.context().product_name, "Talvoro");
    EXPECT_EQ(app.package_info().version, "1.2.3");
}

// The states are destroyed at teardown outside the state lock: a state whose destructor waits
// for a thread that is looking another state up must not wait for ever.
TEST(Lifecycle, TeardownLetsAStatesDestructorWaitForAThreadLookingAStateUp) {
    struct Other {};
    struct Joiner {
        std::promise<void> go;
        std::thread thread;
        // The signal has to come before the join: the thread waits for it, so joining first would
        // block for ever. The lookup then happens while this destructor is still running.
        ~Joiner() {
            go.set_value();
            thread.join();
        }
    };
    auto harness = std::make_shared<Harness>();
    ASSERT_TRUE(harness->build(Builder{}));
    auto app = harness->handle();
    ASSERT_TRUE(app.manage(std::make_shared<Other>()));
    auto joiner = std::make_shared<Joiner>();
    // The future is taken here, before the thread starts, so the thread itself never touches the
    // Joiner.
    joiner->thread = std::thread([app, started = joiner->go.get_future()]() mutable {
        started.wait();
        // Only the return of the lookup matters; whether the state is still found is left open.
        static_cast<void>(app.try_state<Other>());
    });
    // Moved in so that no reference remains here; otherwise the destructor would run at the end of
    // the test and not during the teardown.
    ASSERT_TRUE(app.manage(std::move(joiner)));
    // Torn down on a thread of its own, so that a teardown stuck for good fails this test
    // instead of hanging it.
    std::promise<void> torn_down;
    // Taken before the promise moves into the thread.
    auto done = torn_down.get_future();
    std::thread([harness = std::move(harness), torn_down = std::move(torn_down)]() mutable {
        // The driver was made from the application, so it goes first.
        harness->driver.reset();
        harness->app.reset();
        torn_down.set_value();
    }).detach();
    // The limit is only reached when the teardown is stuck; normally the wait ends as soon as the
    // promise is set.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "teardown never ended";
}

// Two plugins and a handler write to one journal. The handler holds back requests without a code
// while `hold_back_exits` is set, and lets those with a code pass.
struct ExitTest : ::testing::Test {
    void SetUp() override {
        Builder builder;
        builder.plugin(journal_plugin("gateway", &journal)).plugin(journal_plugin("windows", &journal));
        ASSERT_TRUE(h.build(std::move(builder)));
        h->start([this](AppHandle&, const RunEvent& event) {
            if (auto* request = std::get_if<ExitRequestedEvent>(&event)) {
                // A request made by exit(0) becomes "request:0" and one without a code
                // "request:none", so a code of zero is not mistaken for no code.
                journal.push_back(request->code ? "request:" + std::to_string(*request->code) : "request:none");
                if (!request->code && hold_back_exits) request->prevent_exit();
            }
            if (auto* exit = std::get_if<ExitEvent>(&event)) journal.push_back("exit:" + std::to_string(exit->code));
        });
        ASSERT_TRUE(h.handle().create_window(WindowConfig{.label = "main", .url = "/main"}));
        // Drops the entries from setup, ready and window creation, so the tests compare only what
        // happens from here on.
        journal.clear();
    }
    bool hold_back_exits = true;
    // Must stay ahead of the harness, because plugins dropped during its destruction may still
    // write here.
    std::vector<std::string> journal;
    Harness h;
};

TEST_F(ExitTest, RequestWithoutCodeCanBePreventedAndExitWithCodeEndsTheApplication) {
    // The handler prevents this one: no exit code is set and the window stays open.
    h->request_exit();
    EXPECT_FALSE(h->exit_code());
    EXPECT_TRUE(h->window("main"));
    // The gateway, done stopping its agent, exits with 0 from a worker.
    auto app = h.handle();
    std::thread worker([app] { app.exit(0); });
    // The worker can finish before the loop is pumped, so exit only hands over the request and
    // does not wait for the application to end.
    worker.join();
    ASSERT_TRUE(h->pump_until([&] { return h->exit_code().has_value(); }));
    EXPECT_EQ(*h->exit_code(), 0);
    // The order is the contract: the request comes first, then the window goes while the plugins
    // still listen. The exit event reaches the plugins before the handler, and the drops follow in
    // registration order.
    EXPECT_THAT(journal, ::testing::ElementsAre("request:none", "request:0", "gateway:main:destroyed",
                                                "windows:main:destroyed", "gateway:exit", "windows:exit",
                                                "exit:0", "gateway:drop", "windows:drop"));
    EXPECT_FALSE(h->window("main"));
}

TEST_F(ExitTest, SecondExitWhileOneIsUnderWayIsIgnored) {
    // The watchdog and the normal path both exit: the exit runs once, with the first code.
    auto app = h.handle();
    std::vector<std::thread> racers;
    // Which code wins depends on the scheduler, so the test does not expect a particular one.
    for (int code : {3, 4, 5, 6}) racers.emplace_back([app, code] { app.exit(code); });
    for (auto& racer : racers) racer.join();
    // A request without a code does not hold up the exit already under way, even though the
    // handler would prevent it.
    h->request_exit();
    ASSERT_TRUE(h->pump_until([&] { return h->exit_code().has_value(); }));
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "gateway:drop"), 1);
    // Only the handler's line begins with "exit:". Plugin lines such as "gateway:exit" have the
    // word further on and are not counted.
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                            [](const std::string& line) { return line.rfind("exit:", 0) == 0; }), 1);
    // Whichever code was first, the handler's exit event and the driver must agree on it.
    EXPECT_EQ("exit:" + std::to_string(*h->exit_code()), *std::find_if(journal.begin(), journal.end(), [](const std::string& l) { return l.rfind("exit:", 0) == 0; }));
}

TEST_F(ExitTest, ExitRacingAWorkersExitStillEndsOnce) {
    // Lets the request without a code go through as well, so either side can start the exit. Both
    // lead to code 0, which makes the result independent of the winner.
    hold_back_exits = false;
    auto app = h.handle();
    std::thread worker([app] { app.exit(0); });
    h->request_exit();  // from the system, at the same time
    worker.join();
    ASSERT_TRUE(h->pump_until([&] { return h->exit_code().has_value(); }));
    EXPECT_EQ(*h->exit_code(), 0);
    // A second run of the exit would drop the plugin twice.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "windows:drop"), 1);
}

TEST_F(ExitTest, QuitMenuItemAsksToExitWithoutCode) {
    auto menu = h->app_menu();
    ASSERT_TRUE(menu);
    // Relies on the default menu's layout: the application submenu comes first, and Quit is its
    // last item.
    auto app_submenu = menu->items().front();
    auto quit = app_submenu.items().back();
    ASSERT_EQ(quit.predefined_kind(), PredefinedKind::Quit);
    // The name comes from `product_name` in the test context.
    EXPECT_EQ(quit.text(), "Quit Talvoro");
    h->click_item(quit);
    // The click takes the same path as a request from the system. The handler holds it back, so
    // nothing follows the request.
    EXPECT_THAT(journal, ::testing::ElementsAre("request:none"));
}

TEST_F(ExitTest, ReopenAndLaunchesReachTheRunEventHandler) {
    std::vector<std::string> seen;
    // A separate application is needed because the fixture has already started with a handler that
    // ignores these events.
    Harness other;
    ASSERT_TRUE(other.build(Builder{}));
    other->start([&](AppHandle&, const RunEvent& event) {
        if (auto* reopen = std::get_if<ReopenEvent>(&event))
            seen.push_back(std::string("reopen:") + (reopen->has_visible_windows ? "visible" : "none"));
        if (auto* opened = std::get_if<OpenedEvent>(&event))
            for (auto& url : opened->urls) seen.push_back("opened:" + url);
        if (auto* launch = std::get_if<SecondLaunchEvent>(&event))
            seen.push_back("launch:" + std::to_string(launch->args.size()) + ":" + launch->cwd);
    });
    other->reopen();
    other->deep_link({"orvia://a", "orvia://b"});
    other->second_launch({"orvia", "--x"}, "/tmp");
    // This application has no window, hence "none". One deep link event carries both addresses in
    // order, and the launch shows two arguments and its working directory.
    EXPECT_THAT(seen, ::testing::ElementsAre("reopen:none", "opened:orvia://a", "opened:orvia://b", "launch:2:/tmp"));
}

// The real loop, in a child process: the exit code of the process is the one asked for.
void run_headless_app(std::function<void(AppHandle&)> on_ready) {
    // The child process needs a runtime of its own, so it is set up inside the code that the death
    // test runs.
    testing::ensure_runtime();
    auto app = Builder{}.build(test_context(), std::make_unique<HeadlessBackend>());
    // Aborting ends the child by a signal, which cannot be mistaken for one of the expected exit
    // codes.
    if (!app) std::abort();
    app->run([on_ready](AppHandle& handle, const RunEvent& event) {
        if (std::holds_alternative<ReadyEvent>(event)) on_ready(handle);
        // Reported on stderr, since that is the stream a death test matches its pattern against.
        if (auto* request = std::get_if<ExitRequestedEvent>(&event))
            std::fprintf(stderr, "exit requested: %s\n",
                         request->code ? std::to_string(*request->code).c_str() : "none");
    });
}

using LoopDeathTest = ::testing::Test;

// The suite name ends in DeathTest, which makes googletest run it ahead of the ordinary suites.
TEST_F(LoopDeathTest, ProcessEndsWithTheExitCodeFromAWorker) {
    // In this style the child runs the test binary afresh instead of continuing from a fork, which
    // matters in a process with runtime threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_headless_app([](AppHandle& app) {
                    app.runtime().spawn([app]() -> asio::awaitable<void> {
                        co_await sleep_for(std::chrono::milliseconds(5));
                        // Any code other than 0 would do: it shows that the number passed here
                        // becomes the exit code of the process.
                        app.exit(7);
                    });
                }),
                ::testing::ExitedWithCode(7), "exit requested: 7");
}

TEST_F(LoopDeathTest, SigtermBecomesAnExitRequestWithoutCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // Sent from the ready event, when the loop is already running. No code is given and the
        // handler does not prevent the request, so the process ends with 0 instead of being killed
        // by the signal.
        EXPECT_EXIT(run_headless_app([signal](AppHandle&) { ::kill(::getpid(), signal); }),
                    ::testing::ExitedWithCode(0), "exit requested: none")
            << signal;
    }
}

TEST_F(LoopDeathTest, FailingSetupHookIsFatalWithItsText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Building succeeds because the hook runs only once the loop starts. The process must then end
    // with a failure and have the hook's text on stderr.
    EXPECT_DEATH(
        {
            testing::ensure_runtime();
            Builder builder;
            builder.setup([](AppHandle&) -> Result<void> { return fail("log folder not writable"); });
            auto app = builder.build(test_context(), std::make_unique<HeadlessBackend>());
            app->run([](AppHandle&, const RunEvent&) {});
        },
        "log folder not writable");
}

}  // namespace
}  // namespace orvia::shell
