#pragma once
// Saves and restores window states through the state file. The saved entries are read from the
// file once and kept; a save writes every entry, those of windows closed since included, so a
// window that is not open keeps its last state.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/plugins/window-state/state_file.hpp"

namespace orvia::shell::window_state {

// What the manager needs of the windows; the plugin implements it over the shell's windows.
class WindowAccess {
public:
    virtual ~WindowAccess() = default;
    // The shell's error when its loop did not answer.
    virtual Result<std::vector<std::string>> open_windows() const = 0;
    virtual std::optional<WindowSnapshot> snapshot(const std::string& label) const = 0;
    virtual Result<void> apply(const std::string& label, const RestorePlan& plan) = 0;
    // Logical pixels; empty when unknown.
    virtual std::vector<Rect> monitors() const = 0;
};

class WindowStateManager {
public:
    WindowStateManager(std::filesystem::path file, WarningSink warn);

    const std::filesystem::path& file() const { return m_file; }
    std::string filename() const { return m_file.filename().string(); }

    // Takes the current state of every open window, then writes the file.
    [[nodiscard]] Result<void> save_window_state(const WindowAccess& windows, uint32_t flags);
    // Takes the current state of one window into the kept entries (before it closes).
    void remember(const WindowAccess& windows, const std::string& label, uint32_t flags);
    // Applies the flagged parts of the window's saved entry; no entry is nothing to do.
    [[nodiscard]] Result<void> restore_state(WindowAccess& windows, const std::string& label, uint32_t flags);

private:
    void load_once();

    std::filesystem::path m_file;
    WarningSink m_warn;
    std::mutex m_mutex;
    bool m_loaded = false;
    StateMap m_states;
};

}  // namespace orvia::shell::window_state
