#pragma once
// Shared test fixture: one runtime per test process (the hand-over happens once), and an
// application on the headless backend driven from the test thread.

#include "platform/shell/app.hpp"
#include "platform/shell/headless/test_driver.hpp"
#include "platform/shell/tests/runtime_owner.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace orvia::shell::testing {

inline void ensure_runtime() { ASSERT_TRUE(own_async_runtime(RuntimeOptions{4})); }

inline ShellContext test_context(std::vector<std::string> granted = {}) {
    ShellContext context;
    context.identifier = "app.orvia";
    context.product_name = "Talvoro";
    context.version = "1.2.3";
    context.package = PackageInfo{"orvia", "1.2.3", "Orvia", "test"};
    context.capability_check = allow_local_commands(std::move(granted));
    return context;
}

// Builds the app and keeps it with its driver.
struct Harness {
    std::optional<App> app;
    std::optional<TestDriver> driver;

    Result<void> build(Builder builder, ShellContext context = test_context()) {
        ensure_runtime();
        auto built = builder.build(std::move(context), std::make_unique<HeadlessBackend>());
        if (!built) return fail(built.error());
        app.emplace(std::move(built).value());
        driver.emplace(*app);
        return {};
    }
    AppHandle handle() { return app->handle(); }
    TestDriver& operator*() { return *driver; }
    TestDriver* operator->() { return &*driver; }
};

}  // namespace orvia::shell::testing
