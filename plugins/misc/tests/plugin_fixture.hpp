/*
 * Builds a headless application around the misc plugin for each test and lets the test send it
 * commands as the local main page would. SetUp makes the runtime first, grants the commands,
 * builds the app and starts a driver over it; TearDown destroys them in the opposite order. A test
 * reads a command's direct answer from call, and waits with poll_until for effects that arrive
 * later through the main loop.
 */
#pragma once
// The misc plugin on the headless shell, called as the interface calls it, with every misc
// command granted to the application's own page.

#include "context/commands.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/headless/test_driver.hpp"
#include "platform/shell/tests/runtime_owner.hpp"
#include "plugins/misc/lib.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvia::misc::testing {

inline void ensure_runtime() { ASSERT_TRUE(shell::testing::own_async_runtime(shell::RuntimeOptions{4})); }

class MiscPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_runtime();
        shell::ShellContext context;
        context.identifier = "app.orvia";
        context.product_name = "Talvoro";
        context.package = shell::PackageInfo{"Talvoro", "1.2.3-rc.1+b5", "The Orvia team", "A desktop assistant",
                                             "Orvia", "1787302822"};
        std::vector<std::string> granted;
        // The grants and the later invocations in call both get their keys from command_key, so
        // the two spellings cannot drift apart.
        for (auto name : context::commands::misc) granted.push_back(shell::command_key(PLUGIN_NAME, name));
        context.capability_check = shell::allow_local_commands(std::move(granted));
        shell::Builder builder;
        builder.plugin(init());
        auto built = builder.build(std::move(context), std::make_unique<shell::HeadlessBackend>());
        // A failed build returns here with app and driver still empty; TearDown copes, as
        // resetting an empty optional does nothing.
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(built).value());
        driver.emplace(*app);
        driver->start();
    }
    void TearDown() override {
        // The driver was made from *app, so it has to go first.
        driver.reset();
        app.reset();
    }

    shell::CommandReply call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
        shell::Caller caller{"main", "main", "orvia-ui://localhost/main", true};
        return driver->invoke_as(caller, shell::command_key(PLUGIN_NAME, command), std::move(args));
    }

    // Pumps the main thread until `done` holds (events reach the backend through it).
    bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            driver->pump();
            // The condition is tested before the deadline, so even a zero timeout gets one pump
            // and one check.
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    shell::AppHandle handle() const { return app->handle(); }

    std::optional<shell::App> app;
    std::optional<shell::TestDriver> driver;
};

}  // namespace orvia::misc::testing
