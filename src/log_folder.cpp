/*
 * Chooses the folder for the log files and readies it. The resolver's log folder comes first;
 * without one, a per-user folder under the temporary directory is checked for ownership, replaced
 * by a fresh one if refused, and given up as an empty path if that fails too. Preparation then
 * creates the chosen folder and has the logging library check it, while an empty path counts as
 * success and means console logging only.
 */
#include "src/log_folder.hpp"

#include "libs/log-setup/log_setup.hpp"
#include "platform/fs/folders.hpp"
#include "platform/text/io_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace orvia_lib {
namespace {

namespace fs = std::filesystem;

// Makes `path` a folder of `uid` for the owner only, or says why it is not one. An existing one of
// ours that others may enter is narrowed: the log files in it are opened for the owner only.
Result<void> own_private_folder(const fs::path& path, uid_t uid) {
    auto own = files::ensure_private_folder(path.native(), files::OthersAccess::Narrow, uid);
    if (own) return {};
    const files::PrivateFolderError& error = own.error();
    switch (error.fault) {
        case files::PrivateFolderFault::Create: return fail("cannot create it: " + text::io_error_text(error.code));
        case files::PrivateFolderFault::Read: return fail(text::io_error_text(error.code));
        case files::PrivateFolderFault::Link: return fail("it is a symbolic link");
        case files::PrivateFolderFault::NotFolder: return fail("it is not a folder");
        case files::PrivateFolderFault::Changed: return fail("it changed while it was checked");
        case files::PrivateFolderFault::OtherOwner: return fail(fmt::format("it belongs to uid {}", error.owner));
        case files::PrivateFolderFault::OthersMayEnter: break;
        case files::PrivateFolderFault::SetMode:
            return fail("cannot make it private: " + text::io_error_text(error.code));
    }
    // Reached through the break for OthersMayEnter, and for a fault value that matches no case.
    return fail("others may enter it");
}

Result<void> own_private_logs(const fs::path& base, uid_t uid) {
    // The base comes first: another owner of it could replace the logs folder inside after that
    // had been checked.
    if (auto own = own_private_folder(base, uid); !own) return fail(base.string() + ": " + own.error().message);
    if (auto logs = own_private_folder(base / "logs", uid); !logs)
        return fail((base / "logs").string() + ": " + logs.error().message);
    return {};
}

void report(const std::string& line) {
    // The folder is chosen before logging starts, so the line goes straight to standard error, in
    // one write whose failure is ignored.
    const std::string text = "orvia: " + line + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

Result<void> make_private_log_folder(const fs::path& folder) {
    if (auto made = files::create_folders(folder.parent_path().native()); !made) {
        const files::FileError& error = made.error();
        return fail(error.code != 0 ? std::generic_category().message(error.code) : error.text);
    }
    // An existing entry is accepted for now; the stat below, which follows links, decides whether
    // it is a folder.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(text::io_error_text(errno));
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return fail(text::io_error_text(errno));
    if (!S_ISDIR(info.st_mode)) return fail(text::io_error_text(ENOTDIR));
    // Only a folder of our own is narrowed. Mode 0755 masked with 077 gives 055, so it becomes
    // 0700; mode 0700 gives 0 and is left alone.
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) ::chmod(folder.c_str(), 0700);
    return {};
}

LogFolder resolve_log_folder(const shell::PathResolver& paths) {
    if (auto logs = paths.app_log_dir()) return {*logs, logs->parent_path()};
    // A shared folder: a per-user folder checked to be ours.
    return {temp_log_folder(paths.temp_dir(), ::geteuid()), std::nullopt};
}

Result<void> prepare_log_folder(const LogFolder& folder) {
    if (folder.path.empty()) return {};
    const std::string unusable = "the log folder " + folder.path.string() + " cannot be used: ";
    if (auto made = make_private_log_folder(folder.path); !made) return fail(unusable + made.error().message);
    if (auto opened = log::check_log_folder(folder.path); !opened) return fail(unusable + opened.error().message);
    return {};
}

fs::path temp_log_folder(const fs::path& temp, uid_t uid) {
    // For uid 1000 and /tmp the first choice is /tmp/Orvia-1000/logs.
    const fs::path base = temp / fmt::format("Orvia-{}", uid);
    auto checked = own_private_logs(base, uid);
    if (checked) return base / "logs";

    // Someone else's folder or a planted link: a fresh folder that only we can have made.
    std::string pattern = (temp / fmt::format("Orvia-{}-XXXXXX", uid)).string();
    // mkdtemp creates a new folder with mode 0700 and writes its unique name over the X's, so
    // pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data())) {
        const fs::path fresh = fs::path(pattern) / "logs";
        if (own_private_folder(fresh, uid)) {
            report(fmt::format("refusing the log folder {}; logging to {} instead", checked.error().message,
                               fresh.string()));
            return fresh;
        }
    }
    report(fmt::format("refusing the log folder {}; logging to the console only", checked.error().message));
    return {};
}

}  // namespace orvia_lib
