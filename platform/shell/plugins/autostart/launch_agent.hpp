#pragma once
// Launch at login through the XDG autostart folder: "<config home>/autostart/<app id>.desktop".
// Enabled means the file is there and does not turn itself off (Hidden=true, or
// X-GNOME-Autostart-enabled=false, as the XDG autostart convention reads them).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace orvia::shell::autostart {

struct LaunchAgent {
    std::filesystem::path file;
    std::string display_name;
    std::vector<std::string> command;  // the program and its extra launch arguments
};

std::filesystem::path autostart_file(const std::filesystem::path& config_home, const std::string& app_id);

Result<std::string> render_autostart_entry(const LaunchAgent& agent);
[[nodiscard]] Result<void> enable(const LaunchAgent& agent);
// A missing file is success: launch at login is off either way.
[[nodiscard]] Result<void> disable(const LaunchAgent& agent);
// Larger entries are refused.
inline constexpr size_t MAX_ENTRY_BYTES = 64 * 1024;
Result<bool> is_enabled(const LaunchAgent& agent);
// Whether the text of a desktop entry leaves autostart on.
bool entry_enabled(std::string_view entry);

}  // namespace orvia::shell::autostart
