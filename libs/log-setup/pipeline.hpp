#pragma once
// The installed pipeline, shared by the emitting side (log.cpp) and installation.

#include "libs/log-setup/filter.hpp"
#include "libs/log-setup/line_format.hpp"
#include "libs/log-setup/rolling_file.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace orvia::log::detail {

struct Pipeline {
    Filter console_filter;
    Filter file_filter;
    int console_fd;
    std::mutex console_lock;
    bool console_failure_reported = false;  // under console_lock: one line on standard error
    std::unique_ptr<RollingFile> file;
    std::function<std::chrono::system_clock::time_point()> clock;
    // Below this level no layer writes anything: the cheap first test of every record.
    Level least_level;
    bool any_enabled;

    void write(const Event& event);
};

extern std::atomic<Pipeline*> g_pipeline;

const Span* current_span() noexcept;

}  // namespace orvia::log::detail
