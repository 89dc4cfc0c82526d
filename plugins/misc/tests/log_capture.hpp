#pragma once
// The test process's log: installed once at debug level into a file of a temporary folder,
// read back whole.

#include "libs/log-setup/log.hpp"
#include "libs/log-setup/log_setup.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvia::misc::testing {

inline int log_fd() {
    static const int fd = [] {
        char pattern[] = "/tmp/orvia-misc-logs-XXXXXX";
        const std::filesystem::path dir = ::mkdtemp(pattern);
        ::setenv(log::LOG_FILTER_ENV, "debug", 1);
        log::InstallOptions options;
        options.log_dir = dir;
        options.console_fd = -1;
        if (!log::install(options)) throw std::runtime_error("log install failed");
        ORVIA_INFO("misc::tests", "log opened");
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            return ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        throw std::runtime_error("no log file");
    }();
    return fd;
}

inline std::string log_text() {
    std::string text;
    char buffer[8192];
    for (ssize_t n; (n = ::pread(log_fd(), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// The log lines written since `from` (a size of log_text() taken before).
inline std::string log_since(std::size_t from) { return log_text().substr(from); }

}  // namespace orvia::misc::testing
