/*
 * Assembles the logging pipeline from the options and the environment and publishes it through one
 * atomic pointer. Each installing call ends in install(), which holds a lock, chooses the filters
 * and clock, opens the daily file and hands the finished object to publish(). A failure to open
 * the file returns before that, so nothing is installed and a later call can try again. reset()
 * takes the pipeline out again for tests.
 */
#include "libs/log-setup/log_setup.hpp"

#include "libs/log-setup/pipeline.hpp"
#include "platform/base/fatal.hpp"
#include "platform/text/utf8.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace orvia::log {
namespace {

// Installation is serialised, so the check for an installed pipeline and the installation are
// one step: a second caller sees the first pipeline and changes nothing.
std::mutex g_install_lock;

// Levels grow with severity, so the smaller of the two is the more talkative filter: info (2) and
// debug (1) give debug. A filter without a level leaves the choice to the other; when neither has
// one, `any` is false and the returned error level is only a filler.
Level least_level_of(const Filter& a, const Filter& b, bool& any) {
    auto la = a.max_level();
    auto lb = b.max_level();
    any = la || lb;
    if (!la) return lb.value_or(Level::error);
    if (!lb) return *la;
    return std::min(*la, *lb);
}

}  // namespace

Filter build_log_filter() {
    Filter filter = *Filter::parse("info");
    if (const char* text = std::getenv(LOG_FILTER_ENV); text && text::is_valid_utf8(text)) {
        if (auto parsed = Filter::parse(text)) filter = std::move(parsed).value();
    }
    // Added after the environment's directives, so that even one naming a capped module, such as
    // "audio_decode::core=trace", cannot lift its cap.
    filter.add_error_caps();
    return filter;
}

bool console_in_colour(int fd) {
    const char* no_color = std::getenv("NO_COLOR");
    return fd >= 0 && ::isatty(fd) == 1 && (!no_color || !*no_color);
}

namespace {
constexpr const char* FILE_PREFIX = "orvia";
constexpr const char* FILE_SUFFIX = "log";
}  // namespace

Result<void> check_log_folder(const std::filesystem::path& log_dir) {
    // The opened file is a temporary that is dropped at once; only a failure travels back to the
    // caller.
    ORVIA_TRY(RollingFile::open(log_dir, FILE_PREFIX, FILE_SUFFIX, std::chrono::system_clock::now()));
    return {};
}

Result<void> install(const InstallOptions& options) {
    std::lock_guard guard(g_install_lock);
    if (detail::g_pipeline.load(std::memory_order_acquire)) return {};

    auto pipeline = std::make_unique<detail::Pipeline>();
    pipeline->console_filter = build_log_filter();
    pipeline->console_fd = options.console_fd;
    pipeline->console_ansi = console_in_colour(options.console_fd);
    pipeline->clock =
        options.clock ? options.clock : [] { return std::chrono::system_clock::now(); };

    pipeline->file_filter = build_log_filter();
    if (!options.log_dir.empty()) {
        auto file = RollingFile::open(options.log_dir, FILE_PREFIX, FILE_SUFFIX, pipeline->clock());
        if (!file)
            return fail("failed to initialize rolling file appender: " + file.error().message);
        pipeline->file = std::move(file).value();
    } else {
        // Has to be settled before least_level is computed below, which reads both filters.
        pipeline->file_filter = *Filter::parse("off");
    }
    pipeline->least_level =
        least_level_of(pipeline->console_filter, pipeline->file_filter, pipeline->any_enabled);

    detail::publish(std::move(pipeline), options.hold_early_records);
    return {};
}

Result<void> install(const std::filesystem::path& log_dir) {
    return install(InstallOptions{.log_dir = log_dir});
}

void init_once(const std::filesystem::path& log_dir) {
    init_once(InstallOptions{.log_dir = log_dir});
}

void init_once(const InstallOptions& options) {
    if (auto installed = install(options); !installed) fatal(installed.error().message);
}

void write_early_records() { detail::write_kept_records(); }

bool is_installed() noexcept { return detail::g_pipeline.load(std::memory_order_acquire); }

namespace testing {
void reset() {
    std::lock_guard guard(g_install_lock);
    // Kept, not deleted: a task of an earlier test may still be writing a record through it.
    static auto* retired = new std::vector<std::unique_ptr<detail::Pipeline>>;
    // Taken out of the pointer first, so new records no longer find it, then parked in a list that
    // is itself never destroyed.
    if (auto* old = detail::g_pipeline.exchange(nullptr, std::memory_order_acq_rel))
        retired->emplace_back(old);
    detail::reset_early();
    detail::set_early_clock({});
}

void set_early_clock(std::function<std::chrono::system_clock::time_point()> clock) {
    detail::set_early_clock(std::move(clock));
}
}  // namespace testing

}  // namespace orvia::log
