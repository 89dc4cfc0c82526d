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
    bool console_ansi = false;
    std::mutex console_lock;
    bool console_failure_reported = false;  // under console_lock: one line on standard error
    std::unique_ptr<RollingFile> file;  // null: console only
    std::function<std::chrono::system_clock::time_point()> clock;
    // Below this level no layer writes anything: the cheap first test of every record.
    Level least_level;
    bool any_enabled;

    void write(const Event& event, std::chrono::system_clock::time_point now);
};

extern std::atomic<Pipeline*> g_pipeline;

// Makes `pipeline` the installed one, after writing the records kept before installation
// through it (in the order raised, with their own times) and the count of dropped ones, unless
// `hold_kept`: then they wait for write_kept_records().
void publish(std::unique_ptr<Pipeline> pipeline, bool hold_kept);
void write_kept_records();

// Test support: forgets kept records and the filter they were chosen by; the clock that stamps
// records raised before installation (empty: the system clock).
void reset_early();
void set_early_clock(std::function<std::chrono::system_clock::time_point()> clock);

const Span* current_span() noexcept;

}  // namespace orvia::log::detail
