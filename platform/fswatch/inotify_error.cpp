/*
 * Builds the message for a failed inotify call: the plain error text and, for EMFILE on creating
 * an instance or ENOSPC on adding a watch, a limit with its value appended.
 */
#include "platform/fswatch/inotify_error.hpp"

#include "platform/text/io_error.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace orvia::fswatch {

namespace {

// Takes the first word, so the newline that ends a /proc value is left out; a file that is missing
// or empty gives "unknown".
std::string read_limit(const char* file) {
    std::ifstream in(file);
    std::string value;
    if (!(in >> value)) return "unknown";
    return value;
}

}  // namespace

std::string inotify_error_text(int errnum, bool creating_instance) {
    std::string text = text::io_error_text(errnum);
    if (creating_instance && errnum == EMFILE) {
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
            std::size_t open = 0;
            std::error_code ignored;
            for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ignored);
                 it != std::filesystem::directory_iterator(); it.increment(ignored))
                ++open;
            if (open + 2 >= files.rlim_cur)
                return text + "; the process's open-file limit (RLIMIT_NOFILE " + std::to_string(files.rlim_cur) +
                       ") is reached";
        }
        return text + "; the inotify instance limit (fs.inotify.max_user_instances " +
               read_limit("/proc/sys/fs/inotify/max_user_instances") + ") is reached";
    }
    // ENOSPC from adding a watch does not mean a full disk, so the plain text "No space left on
    // device" would mislead on its own.
    if (!creating_instance && errnum == ENOSPC)
        return text + "; the inotify watch limit (fs.inotify.max_user_watches " +
               read_limit("/proc/sys/fs/inotify/max_user_watches") + ") is reached";
    return text;
}

}  // namespace orvia::fswatch
