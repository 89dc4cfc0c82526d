/*
 * Base for plugin tests: SetUp points the environment at a temporary home and makes sure the async
 * runtime exists, build() turns a Builder into a running application, and call() sends commands to
 * it. A test must call build() before call() or handle(), as both go through optionals that are
 * empty until then.
 */
#pragma once
// An application on the headless backend with the stock plugins under test, per-user folders
// in a private temporary home, and calls made as the application's own main page.

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

#include "platform/shell/app.hpp"
#include "platform/shell/headless/test_driver.hpp"
#include "platform/shell/plugins/support/tests/temp_folder.hpp"
#include "platform/shell/tests/runtime_owner.hpp"

namespace orvia::shell::stock::testing {

// A failure here is recorded, but the assertion leaves only this function, not its caller.
inline void ensure_runtime() { ASSERT_TRUE(shell::testing::own_async_runtime(RuntimeOptions{4})); }

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (home / "system").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (home / "system-config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::unsetenv("DESKTOP_SESSION");
        ensure_runtime();
    }

    // Every "plugin:" key in `granted` is allowed for the application's own pages.
    void build(Builder builder, std::vector<std::string> granted, JsonValue config = JsonValue::object()) {
        ShellContext context;
        context.identifier = "app.orvia";
        context.product_name = "Talvoro";
        context.version = "0.1.0";
        context.package = PackageInfo{"orvia", "0.1.0", "Orvia", "test"};
        context.config = std::move(config);
        context.capability_check = allow_local_commands(std::move(granted));
        auto built = builder.build(std::move(context), std::make_unique<HeadlessBackend>());
        ASSERT_TRUE(built.ok()) << built.error().message;
        app.emplace(std::move(built).value());
        // The driver is made from the application in its final place inside the optional, so `app`
        // must be filled first.
        driver.emplace(*app);
        driver->start();
    }

    CommandReply call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
        Caller caller{"main", "main", "orvia-ui://localhost/", true};
        return driver->invoke_as(caller, command, std::move(args));
    }

    AppHandle handle() { return app->handle(); }

    // Declared first and so destroyed last: the driver goes, then the application, and only then
    // the folder they work in.
    TempFolder home;
    std::optional<App> app;
    std::optional<TestDriver> driver;
};

}  // namespace orvia::shell::stock::testing
