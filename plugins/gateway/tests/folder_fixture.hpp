/*
 * Gives each test its own folder tree, environment and log files. The order matters: SetUp records
 * the two variables before lay_out redirects them and installs logging once the logs folder
 * exists, while TearDown reads the log, detaches logging, restores the variables and removes the
 * tree last. Environment and logging belong to the whole process, so two of these fixtures cannot
 * be live in it at once.
 */
#pragma once
// Real folders for the gateway's file work: a temporary root with the user's home, the data
// folder and the application's resource folder in it, HOME and XDG_DATA_HOME pointed there for
// the test, and the real logging pipeline writing into the root so tests read its lines.

#include "libs/log-setup/log_setup.hpp"
#include "platform/shell/paths.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <cstdio>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace orvia::gateway::testing {

namespace fs = std::filesystem;

class FolderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so this string holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "orvia-gateway-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        remember("HOME");
        remember("XDG_DATA_HOME");
        lay_out(pattern);
        orvia::log::testing::reset();
        ::unsetenv(orvia::log::LOG_FILTER_ENV);
        auto installed = orvia::log::install(orvia::log::InstallOptions{logs, -1, {}});
        ASSERT_TRUE(installed) << installed.error().message;
    }
    void TearDown() override {
        // Printed only for a failed test, and before the log files are deleted with the root.
        if (HasFailure())
            for (const auto& line : log_lines()) std::fprintf(stderr, "  log: %s\n", line.c_str());
        orvia::log::testing::reset();
        for (const auto& [name, value] : saved) {
            // A variable that was not set before is removed again, not left as an empty string.
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        // With the error code a failed removal neither throws nor fails the test.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    shell::PathResolver paths() const { return shell::PathResolver("app.orvia", app_dir); }
    // The test's folders under `at`, with HOME and XDG_DATA_HOME in them.
    void lay_out(const fs::path& at) {
        // A second call repoints the paths, but logging stays with the folder it was installed on:
        // the caller must reset and install it again, as the exit tests do in their child process.
        root = at;
        user_home = root / "home";
        data = root / "data";
        app_dir = root / "app";
        resources = app_dir / "resources";
        logs = root / "logs";
        for (const auto& folder : {user_home, data, resources, logs}) fs::create_directories(folder);
        ::setenv("HOME", user_home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    }

    fs::path agent_home() const { return user_home / ".orvia"; }
    // The folder name is the identifier that paths() hands to the resolver.
    fs::path override_file() const { return data / "app.orvia" / "workspace.json"; }

    static void write(const fs::path& file, const std::string& content) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }
    // A missing file reads as an empty string.
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static mode_t mode_of(const fs::path& file) {
        struct stat info{};
        EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
        // Drops the file type and keeps the permission bits: 0100600 for a regular file becomes
        // 0600.
        return info.st_mode & 07777;
    }

    // Lines of the gateway, "LEVEL target: message", time stamps dropped.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(logs)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                const auto space = line.find(' ');
                if (space == std::string::npos) continue;
                // Skips a whole run of spaces after the time stamp, so "STAMP  INFO gateway: x"
                // gives "INFO gateway: x".
                std::string rest = line.substr(line.find_first_not_of(' ', space));
                // The leading space is part of the match, which also accepts targets such as
                // gateway::process and messages that contain the word.
                if (rest.find(" gateway") == std::string::npos) continue;
                out.push_back(rest);
            }
        }
        return out;
    }
    std::vector<std::string> lines_with(const std::string& text) const {
        std::vector<std::string> found;
        for (auto& line : log_lines())
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

    fs::path root, user_home, data, app_dir, resources, logs;

private:
    void remember(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        // Copies the value, since a later setenv may invalidate the pointer from getenv.
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}  // namespace orvia::gateway::testing
