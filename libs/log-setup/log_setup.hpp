#pragma once
// Installing the process-wide logging pipeline: a console layer on standard error (in colour
// when that is a terminal and NO_COLOR is unset or empty, as no-color.org asks) and a plain file
// layer writing one file a day ("orvia.YYYY-MM-DD.log", UTC date) into a folder, each
// behind its own copy of the level filter. Emitting records: libs/log-setup/log.hpp.
//
//   if (auto done = orvia::log::install(logs_dir); !done) orvia::fatal(done.error().message);
//
// The level filter is ORVIA_LOG when it is set and parses (comma-separated directives: "debug",
// "gateway=trace", "gateway::manager=warn", "[span]=debug", "target[span{field=value}]=trace"),
// else "info"; the six module targets of DEFAULT_CAPPED_TARGETS are always capped at error.

#include "libs/log-setup/filter.hpp"
#include "platform/base/result.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace orvia::log {

inline constexpr const char* LOG_FILTER_ENV = "ORVIA_LOG";

struct InstallOptions {
    // Empty: no file layer, the console only.
    std::filesystem::path log_dir;
    // Where the console layer writes; tests pass a file. Negative: no console layer. Standard
    // output stays the program's own: log lines are diagnostics.
    int console_fd = STDERR_FILENO;
    // The wall clock for time stamps and the daily switch; empty means the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
    // The records kept from before installation wait for write_early_records(), so that the
    // installer's own first lines (the start-up banner) come before them.
    bool hold_early_records = false;
};

// Installs the pipeline once. When one is installed already, changes nothing and succeeds.
// Records raised before are written first, with their own times, then a line with the number
// of those beyond EARLY_RECORD_LIMIT that were dropped.
// Fails with "failed to initialize rolling file appender: <why>" when the daily file cannot be
// opened (the folder is created, with its parents, when the first open fails).
[[nodiscard]] Result<void> install(const InstallOptions& options);
[[nodiscard]] Result<void> install(const std::filesystem::path& log_dir);

// Opens (and closes) today's file in `log_dir` as install() would, creating the folder when
// needed: a start can say why its log folder is unusable before it builds anything.
[[nodiscard]] Result<void> check_log_folder(const std::filesystem::path& log_dir);

// install(), with a failure fatal.
void init_once(const std::filesystem::path& log_dir);
void init_once(const InstallOptions& options);

// Writes the records kept from before installation that hold_early_records held back, then the
// count of dropped ones. Nothing when none wait or nothing is installed.
void write_early_records();

bool is_installed() noexcept;

// Whether console lines on `fd` carry colour: a terminal, and NO_COLOR unset or empty.
bool console_in_colour(int fd);

// The filter each layer gets: the environment's directives, else "info", then the caps.
Filter build_log_filter();

namespace testing {
// Removes the installed pipeline and the records kept before one, so that a test can install
// another. A thread still emitting meanwhile writes through the old pipeline (never freed).
void reset();
// The clock that stamps records raised before installation (empty: the system clock); reset()
// restores the system clock.
void set_early_clock(std::function<std::chrono::system_clock::time_point()> clock);
}  // namespace testing

}  // namespace orvia::log
