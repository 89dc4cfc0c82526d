#pragma once
// The start-up hook, run once when the event loop is ready: the log folder and logging, the
// banner and the bootstrap record, deep links, the tray and the application menu, launch at
// login off, and the local-AI set-up task. Every failure inside is fatal.

#include "platform/base/result.hpp"
#include "platform/shell/app.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace orvia_lib {

using namespace orvia;

struct ContextHolder;

inline constexpr const char* BANNER = "*********** Application started ***********\n\n";

Result<void> setup_app(shell::AppHandle& app, const std::shared_ptr<ContextHolder>& holder);

// The folder logs go to; `app_data_dir` false when the application-data folder is not resolvable.
// An empty path when no safe folder could be had: logging then goes to the console only.
struct LogFolder {
    std::filesystem::path path;
    std::optional<std::filesystem::path> app_data_dir;
};
LogFolder resolve_log_folder(const shell::AppHandle& app);

// The listener of "deep-link://new-url": a payload that is not an array of absolute URLs is dropped.
void on_deep_link_urls(const shell::AppHandle& app, const shell::Event& event);

}  // namespace orvia_lib
