/*
 * Points the process-wide logger at a fresh temporary folder for the lifetime of one object and
 * parses the files found there back into lines. Both constructor and destructor reset the global
 * logging state, so two of these objects must not overlap. Read the lines while the object lives,
 * because its destructor deletes the folder.
 */
#pragma once
// Installs the real logging pipeline into a temporary folder for one test and reads back what
// it wrote, each line as "LEVEL target: message" (the time stamp dropped).

#include "libs/log-setup/log_setup.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvia::windows::testing {

class LogCapture {
public:
    LogCapture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvia-windows-log-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, which is why the path is held in a
        // writable string.
        if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
        m_dir = pattern;
        orvia::log::testing::reset();
        ::unsetenv(orvia::log::LOG_FILTER_ENV);
        auto installed = orvia::log::install(orvia::log::InstallOptions{m_dir, -1, {}});
        if (!installed) ADD_FAILURE() << installed.error().message;
    }
    ~LogCapture() {
        orvia::log::testing::reset();
        // The error_code overload reports failure here instead of throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    // A copy would delete the same folder a second time.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines(std::string_view target_prefix = "windows") const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                // "<time> <LEVEL, padded> <target>: <message>"
                const auto space = line.find(' ');
                if (space == std::string::npos) continue;
                // Skips the whole run of spaces before a padded level: "T  INFO windows::ext: x"
                // becomes "INFO windows::ext: x".
                std::string rest = line.substr(line.find_first_not_of(' ', space));
                const auto level_end = rest.find(' ');
                if (level_end == std::string::npos) continue;
                if (rest.compare(level_end + 1, target_prefix.size(), target_prefix) != 0) continue;
                out.push_back(rest);
            }
        }
        return out;
    }

private:
    std::filesystem::path m_dir;
};

}  // namespace orvia::windows::testing
