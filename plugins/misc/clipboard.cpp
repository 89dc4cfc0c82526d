#include "plugins/misc/clipboard.hpp"

#include "platform/text/utf8.hpp"

#include <sys/stat.h>

#include <set>

namespace orvia::misc {

namespace {
// How long the clipboard's owner may take to hand over its list.
constexpr std::chrono::milliseconds CLIPBOARD_TIMEOUT{2000};
}  // namespace

std::vector<std::string> filter_regular_files(const std::vector<std::string>& candidates) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& path : candidates) {
        struct stat st{};
        if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string text = text::to_utf8_lossy(path);
        if (seen.insert(text).second) kept.push_back(std::move(text));
    }
    return kept;
}

std::vector<std::string> read_clipboard_file_paths(const shell::AppHandle& app) {
    return filter_regular_files(app.clipboard_file_paths(CLIPBOARD_TIMEOUT));
}

namespace commands {

shell::asio::awaitable<Result<std::vector<std::string>>> read_clipboard_file_paths(shell::AppHandle app, shell::NoArgs) {
    // The wait for the main thread's answer is not a worker's to do.
    auto read = [app] { return misc::read_clipboard_file_paths(app); };
    std::vector<std::string> paths = co_await shell::spawn_blocking(std::move(read));
    co_return paths;
}

}  // namespace commands

}  // namespace orvia::misc
