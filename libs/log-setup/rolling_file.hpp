#pragma once
// The daily file writer: "<prefix>.<UTC date>.<suffix>" in a folder, opened for appending and
// switched at the first write after UTC midnight. Files are never deleted.

#include "platform/base/result.hpp"
#include "platform/fs/descriptor.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace orvia::log {

class RollingFile {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Opens today's file; creates the folder (with parents) when the first open fails.
    static Result<std::unique_ptr<RollingFile>> open(std::filesystem::path folder,
                                                     std::string prefix, std::string suffix,
                                                     TimePoint now);
    ~RollingFile();
    RollingFile(const RollingFile&) = delete;
    RollingFile& operator=(const RollingFile&) = delete;

    // Appends one whole line with a single write. A failure is reported on standard error,
    // once per file.
    void write(std::string_view line, TimePoint now);

    std::filesystem::path current_path() const;

    // "orvia.2026-03-07.log" for a time in that UTC day.
    static std::string file_name(std::string_view prefix, std::string_view suffix, TimePoint now);

private:
    RollingFile(std::filesystem::path folder, std::string prefix, std::string suffix);
    Result<void> open_for(TimePoint now);

    std::filesystem::path m_folder;
    std::string m_prefix;
    std::string m_suffix;
    // Writes share the lock; the daily switch takes it alone.
    mutable std::shared_mutex m_lock;
    files::Descriptor m_fd;
    std::filesystem::path m_path;
    std::atomic<std::int64_t> m_next_switch{0};  // seconds since the epoch
    std::atomic<bool> m_reported{false};
};

}  // namespace orvia::log
