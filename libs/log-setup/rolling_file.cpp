#include "libs/log-setup/rolling_file.hpp"

#include "platform/fs/folders.hpp"
#include "platform/fs/write_all.hpp"
#include "platform/text/io_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>

namespace orvia::log {
namespace {

std::int64_t seconds_of(RollingFile::TimePoint now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// The first second of the next UTC day.
std::int64_t next_utc_midnight(RollingFile::TimePoint now) {
    constexpr std::int64_t DAY = 86400;
    std::int64_t secs = seconds_of(now);
    std::int64_t day = secs >= 0 ? secs / DAY : (secs - DAY + 1) / DAY;
    return (day + 1) * DAY;
}

// Creates the folder and its missing parents, the ones made here for the owner only; the text of
// the failure. Something other than a folder where the log folder should be is ENOTDIR's text.
std::optional<std::string> make_folders(const std::filesystem::path& folder) {
    auto made = files::create_folders(folder.native(), 0700);
    if (made) return std::nullopt;
    if (made.error().code == EEXIST) return text::io_error_text(ENOTDIR);
    return std::move(made).error().text;
}

// A log file made by an older build may be readable by others; ours are for the owner only.
void restrict_to_owner(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) != 0)
        ::fchmod(fd, 0600);
}

void report(std::string_view text) {
    std::string line = fmt::format("orvia log: {}\n", text);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

RollingFile::RollingFile(std::filesystem::path folder, std::string prefix, std::string suffix)
    : m_folder(std::move(folder)), m_prefix(std::move(prefix)), m_suffix(std::move(suffix)) {}

RollingFile::~RollingFile() = default;

std::string RollingFile::file_name(std::string_view prefix, std::string_view suffix,
                                   TimePoint now) {
    std::time_t t = static_cast<std::time_t>(seconds_of(now));
    std::tm utc{};
    gmtime_r(&t, &utc);
    return fmt::format("{}.{:04}-{:02}-{:02}.{}", prefix, utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, suffix);
}

Result<std::unique_ptr<RollingFile>> RollingFile::open(std::filesystem::path folder,
                                                       std::string prefix, std::string suffix,
                                                       TimePoint now) {
    std::unique_ptr<RollingFile> file(
        new RollingFile(std::move(folder), std::move(prefix), std::move(suffix)));
    ORVIA_TRY(file->open_for(now));
    return file;
}

Result<void> RollingFile::open_for(TimePoint now) {
    std::filesystem::path path = m_folder / file_name(m_prefix, m_suffix, now);
    // Never through a link: whoever planted one would receive the lines.
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(path.c_str(), FLAGS, 0600);
    if (fd < 0 && errno != ELOOP) {
        if (auto failure = make_folders(m_folder))
            return fail(fmt::format("cannot create log folder {}: {}", m_folder.string(), *failure));
        fd = ::open(path.c_str(), FLAGS, 0600);
    }
    if (fd < 0) {
        return fail(fmt::format("cannot open log file {}: {}", path.string(),
                                errno == ELOOP ? "it is a symbolic link" : text::io_error_text(errno)));
    }
    restrict_to_owner(fd);
    m_fd.reset(fd);
    m_path = std::move(path);
    m_next_switch.store(next_utc_midnight(now), std::memory_order_release);
    m_reported.store(false, std::memory_order_relaxed);
    return {};
}

void RollingFile::write(std::string_view line, TimePoint now) {
    if (seconds_of(now) >= m_next_switch.load(std::memory_order_acquire)) {
        std::unique_lock exclusive(m_lock);
        if (seconds_of(now) >= m_next_switch.load(std::memory_order_relaxed)) {
            if (auto opened = open_for(now); !opened) {
                // Keep writing to the old file rather than losing records; retry in a minute.
                m_next_switch.store(seconds_of(now) + 60, std::memory_order_release);
                report(opened.error().message);
            }
        }
    }
    std::shared_lock shared(m_lock);
    if (auto written = files::write_all(m_fd.get(), line); !written && !m_reported.exchange(true))
        report(fmt::format("write to {} failed: {}", m_path.string(), written.error().text));
}

std::filesystem::path RollingFile::current_path() const {
    std::shared_lock shared(m_lock);
    return m_path;
}

}  // namespace orvia::log
