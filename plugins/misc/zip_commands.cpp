/*
 * Packs a folder tree, or just the recently changed files directly inside a folder, into a ZIP,
 * and unpacks archives. The command bodies pass their arguments to the _sync functions, which
 * check the input, leave the archive work to platform/zip and return the path of what they made. A
 * failure goes back as an error text before the closing INFO line is reached, so that line appears
 * only for finished work.
 */
#include "plugins/misc/zip_commands.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "libs/log-setup/log.hpp"
#include "platform/fs/path_parts.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/io_error.hpp"
#include "platform/text/utf8.hpp"
#include "platform/zip/create.hpp"
#include "platform/zip/extract.hpp"
#include "plugins/misc/file_system.hpp"

namespace orvia::misc {
namespace {

constexpr const char* LOG_TARGET = "misc::commands";

// A path whose status cannot be read counts as no folder, so a missing source gets the "not a
// directory" text.
bool is_folder(const std::string& path) {
    auto info = status(path);
    return info && S_ISDIR(info->st_mode);
}

// Seconds decide first and nanoseconds only on a tie; a file stamped exactly at the cutoff is
// still included.
bool not_older(const struct timespec& time, const struct timespec& cutoff) {
    return time.tv_sec > cutoff.tv_sec || (time.tv_sec == cutoff.tv_sec && time.tv_nsec >= cutoff.tv_nsec);
}

// Makes a name a single path component inside the archive: "a\b" becomes "a_b", so no unpacker can
// take the backslash for a folder separator.
std::string flat_name(std::string name) {
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\\', '_');
    return name;
}

}  // namespace

Result<std::string> zip_directory_sync(const std::string& source, const std::string& output) {
    if (!is_folder(source)) return fail(fmt::format("Source is not a directory: {}", source));
    std::vector<zip::SourceFile> files;
    ORVIA_TRY(zip::collect_tree(source, source, files));
    // The log reports the writer's own count. Unlike the recent-files variant, an empty list is no
    // error here and gives an archive with 0 files.
    const std::size_t written = ORVIA_TRY(zip::write_archive(output, files, {}));
    ORVIA_INFO(LOG_TARGET, "Directory ZIP created: {} -> {} ({} files)", source, output, written);
    return output;
}

Result<std::string> create_recent_files_zip_sync(const std::string& source, const std::string& output,
                                                 std::uint32_t days) {
    if (days == 0) return fail("lookback_days must be greater than 0");
    auto source_status = status(source);
    if (!source_status) return fail(fmt::format("Source directory does not exist: {}", source));
    if (!S_ISDIR(source_status->st_mode)) return fail(fmt::format("Source path is not a directory: {}", source));

    struct timespec cutoff {};
    ::clock_gettime(CLOCK_REALTIME, &cutoff);
    // Three days take off 259200 seconds. The cast comes before the multiplication, which in 32
    // bits would wrap from 49711 days on.
    cutoff.tv_sec -= static_cast<std::time_t>(days) * 86400;

    // The pointer closes the folder on every return below.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(source.c_str()), &::closedir);
    if (!dir) return fail(fmt::format("Failed to read directory {}: {}", source, text::io_error_text(errno)));
    struct Selected {
        // The path as valid UTF-8, kept beside the real one: sorting uses this text, opening the
        // file needs the original bytes.
        std::string sort_text;
        std::string path;
        zip::FileIdentity seen;
    };
    std::vector<Selected> selected;
    while (true) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared on each round because the calls below may leave it set.
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            // The listing cannot go on after a failed read: say so and pack what was found.
            if (errno != 0)
                ORVIA_WARN(LOG_TARGET, "Skip unreadable directory entry when creating ZIP: {} ({})", source,
                           text::io_error_text(errno));
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = files::path_join(source, name);
        auto info = link_status(path);
        // A file can vanish between the listing and this look-up; it is skipped with a warning and
        // the rest is still packed.
        if (!info) {
            ORVIA_WARN(LOG_TARGET, "Skip file with unreadable metadata when creating ZIP: {} ({})",
                       text::quote_path(path), info.error().text);
            continue;
        }
        // Subfolders are passed over, not entered.
        if (!S_ISREG(info->st_mode)) continue;
        // Braced values are evaluated left to right, so the sort text is made before the path is
        // moved away.
        if (not_older(info->st_mtim, cutoff))
            selected.push_back({text::to_utf8_lossy(path), std::move(path), {info->st_dev, info->st_ino}});
    }
    // The listing comes in no set order, so sorting keeps the archive's order steady. Paths whose
    // texts are equal stay in listing order.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const auto& a, const auto& b) { return a.sort_text < b.sort_text; });
    // Returns before the writer is called, so the output path is left untouched.
    if (selected.empty()) return fail(fmt::format("No files modified within the last {} days in {}", days, source));

    std::vector<zip::SourceFile> files;
    for (auto& [sort_text, path, seen] : selected) {
        auto leaf = files::path_file_name(path);
        if (!leaf) return fail(fmt::format("Failed to get filename from {}", text::quote_path(path)));
        files.push_back({std::move(path), flat_name(text::to_utf8_lossy(*leaf)), seen});
    }
    const std::size_t written = ORVIA_TRY(zip::write_archive(output, files, {}));
    ORVIA_INFO(LOG_TARGET, "Recent files ZIP created: {} -> {} ({} files, {} days)", source, output, written, days);
    return output;
}

Result<std::string> extract_zip_sync(const std::string& zip_path, const std::string& destination) {
    // The count may be 0: an archive without entries is a success.
    const std::size_t entries = ORVIA_TRY(zip::extract_archive(zip_path, destination, {}));
    ORVIA_INFO(LOG_TARGET, "ZIP extraction completed: {} -> {} ({} entries)", zip_path, destination, entries);
    return destination;
}

namespace commands {

// Neither this command nor the two below use the application handle.
Result<std::string> zip_directory(shell::AppHandle&, const ZipDirectoryArgs& args) {
    return zip_directory_sync(args.source_dir, args.output_zip_path);
}

Result<std::string> create_recent_files_zip(shell::AppHandle&, const RecentFilesArgs& args) {
    return create_recent_files_zip_sync(args.source_dir, args.output_path, args.lookback_days);
}

Result<std::string> extract_zip(shell::AppHandle&, const ExtractArgs& args) {
    return extract_zip_sync(args.zip_path, args.dest_dir);
}

}  // namespace commands

}  // namespace orvia::misc
