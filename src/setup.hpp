#pragma once
// The start-up hook, run once when the event loop is ready: the log folder and logging, the
// banner and the bootstrap record, deep links, the tray and the application menu, launch at
// login off, and the local-AI set-up task. A log folder that cannot be used ends the start with
// the reason and status 1; every other failure inside is fatal.

#include "platform/base/result.hpp"
#include "platform/shell/app.hpp"
#include "src/log_folder.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace orvia_lib {

using namespace orvia;

struct ContextHolder;

inline constexpr const char* BANNER = "*********** Application started ***********\n\n";

Result<void> setup_app(shell::AppHandle& app, const std::shared_ptr<ContextHolder>& holder);

// The listener of "deep-link://new-url": a payload that is not an array of absolute URLs is dropped.
void on_deep_link_urls(const shell::AppHandle& app, const shell::Event& event);

}  // namespace orvia_lib
