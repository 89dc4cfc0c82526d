#pragma once
// The whole application on the headless backend, in this process: the real plugin table and
// hooks, the real context, per-user folders in a temporary home. The test thread is the main
// thread; logging goes to the temporary home's log folder.

#include "platform/shell/headless/test_driver.hpp"
#include "src/lib.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvia_lib::testing {

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the application (plugins set up) without starting the loop.
    void build(shell::Builder builder);
    void build();
    // Runs the setup hook and the ready event, as the loop would when it starts.
    void start();

    std::filesystem::path home() const { return m_home; }
    std::filesystem::path log_dir() const;
    // The day's log file, whole.
    std::string log_text() const;
    std::vector<std::string> log_lines_with(std::string_view text) const;

    shell::TestDriver& driver() { return *m_driver; }
    shell::AppHandle handle() { return m_driver->handle(); }
    shell::HeadlessBackend& backend() { return m_driver->backend(); }

    PluginOptions options;

private:
    std::filesystem::path m_home;
    std::unique_ptr<shell::App> m_app;
    std::unique_ptr<shell::TestDriver> m_driver;
};

// The runtime, handed to the shell once for the whole test program.
void ensure_runtime();
// A loopback port nothing listens on right now (the kernel's choice).
std::uint16_t free_loopback_port();

}  // namespace orvia_lib::testing
