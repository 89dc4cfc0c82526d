#include "platform/shell/plugins/autostart/launch_agent.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform/shell/plugins/support/atomic_file.hpp"
#include "platform/shell/plugins/support/desktop_entry.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::shell::autostart {

std::filesystem::path autostart_file(const std::filesystem::path& config_home, const std::string& app_id) {
    return config_home / "autostart" / (app_id + ".desktop");
}

Result<std::string> render_autostart_entry(const LaunchAgent& agent) {
    const std::string exec = ORVIA_TRY(stock::desktop_exec_line(agent.command));
    const std::string name = ORVIA_TRY(stock::desktop_string_value(agent.display_name));
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        name, exec);
}

Result<void> enable(const LaunchAgent& agent) {
    const std::string entry = ORVIA_TRY(render_autostart_entry(agent));
    return stock::write_file_atomically(agent.file, entry);
}

Result<void> disable(const LaunchAgent& agent) {
    ORVIA_TRY(stock::check_path_text(agent.file.native()));
    if (::unlink(agent.file.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("Failed to remove {}: {}", agent.file.string(), text::io_error_text(errno)));
    return {};
}

Result<bool> is_enabled(const LaunchAgent& agent) {
    ORVIA_TRY(stock::check_path_text(agent.file.native()));
    if (::access(agent.file.c_str(), F_OK) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(fmt::format("Failed to read {}: {}", agent.file.string(), text::io_error_text(errno)));
}

}  // namespace orvia::shell::autostart
