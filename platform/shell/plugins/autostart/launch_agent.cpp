/*
 * Turns start-at-login on and off through a desktop entry in the user's autostart folder. enable()
 * writes the file, disable() removes it, and is_enabled() reads it back and lets entry_enabled()
 * judge the text. The file is the only state, so a change made to it by another program shows at
 * the next check.
 */
#include "platform/shell/plugins/autostart/launch_agent.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform/fs/user_file.hpp"
#include "platform/shell/plugins/support/atomic_file.hpp"
#include "platform/shell/plugins/support/desktop_entry.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::shell::autostart {

std::filesystem::path autostart_file(const std::filesystem::path& config_home, const std::string& app_id) {
    return config_home / "autostart" / (app_id + ".desktop");
}

Result<std::string> render_autostart_entry(const LaunchAgent& agent) {
    return stock::desktop_application_entry(agent.display_name, agent.command, {}, {"X-GNOME-Autostart-enabled=true"});
}

Result<void> enable(const LaunchAgent& agent) {
    // Rendered before the file is touched, so a failure here leaves an existing entry as it was.
    const std::string entry = ORVIA_TRY(render_autostart_entry(agent));
    return stock::write_file_atomically(agent.file, entry);
}

Result<void> disable(const LaunchAgent& agent) {
    ORVIA_TRY(stock::check_path_text(agent.file.native()));
    // A file that is already gone counts as success, so disabling twice is harmless.
    if (::unlink(agent.file.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("Failed to remove {}: {}", agent.file.string(), text::io_error_text(errno)));
    return {};
}

bool entry_enabled(std::string_view entry) {
    bool in_main_group = false;
    // An entry counts as enabled until a key says otherwise, and nothing turns it back on:
    // Hidden=true followed by Hidden=false still gives false.
    bool enabled = true;
    while (!entry.empty()) {
        const size_t end = entry.find('\n');
        std::string_view line = entry.substr(0, end);
        entry = end == std::string_view::npos ? std::string_view() : entry.substr(end + 1);
        // Without this, a CRLF file's "[Desktop Entry]\r" would not match the group name and its
        // keys would be ignored.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with('[')) {
            // Keys of other groups, such as a desktop action, must not affect the result.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        const size_t equals = line.find('=');
        if (!in_main_group || equals == std::string_view::npos) continue;
        auto trim = [](std::string_view text) {
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
            return text;
        };
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        if (key == "Hidden" && value == "true") enabled = false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") enabled = false;
    }
    return enabled;
}

Result<bool> is_enabled(const LaunchAgent& agent) {
    ORVIA_TRY(stock::check_path_text(agent.file.native()));
    auto failed = [&](int error) {
        return fail(fmt::format("Failed to read {}: {}", agent.file.string(), text::io_error_text(error)));
    };
    // Read at login-item checks on the main thread: a FIFO in its place must not wait there.
    auto file = files::open_user_file(agent.file.native(), O_RDONLY);
    if (!file) {
        // A missing file, or a parent that is not a folder, means no entry and so not enabled;
        // other errors are reported.
        if (file.error().code == ENOENT || file.error().code == ENOTDIR) return false;
        return fail(fmt::format("Failed to read {}: {}", agent.file.string(), file.error().text));
    }
    // An autostart entry is a few lines; anything near this size is not one of ours.
    std::string entry(MAX_ENTRY_BYTES + 1, '\0');
    size_t filled = 0;
    // read may return less than asked, so it repeats until end of file or a full buffer.
    while (filled < entry.size()) {
        const ssize_t got = ::read(file->get(), entry.data() + filled, entry.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(errno);
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    // The buffer holds one byte more than the limit, so a file of exactly MAX_ENTRY_BYTES passes
    // and a longer one is noticed without reading it all.
    if (filled > MAX_ENTRY_BYTES)
        return fail(fmt::format("Failed to read {}: larger than {} bytes", agent.file.string(), MAX_ENTRY_BYTES));
    // Drops the unused zero bytes, which would otherwise cling to a last line without a newline
    // and keep "true" from matching.
    entry.resize(filled);
    return entry_enabled(entry);
}

}  // namespace orvia::shell::autostart
