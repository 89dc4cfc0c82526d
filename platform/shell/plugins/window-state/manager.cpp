#include "platform/shell/plugins/window-state/manager.hpp"

#include <fmt/format.h>

namespace orvia::shell::window_state {

WindowStateManager::WindowStateManager(std::filesystem::path file, WarningSink warn)
    : m_file(std::move(file)), m_warn(std::move(warn)) {}

void WindowStateManager::load_once() {
    if (m_loaded) return;
    m_states = load_state_file(m_file, m_warn);
    m_loaded = true;
}

// Every question to the windows is asked before the lock is taken: answering one may need the
// main thread, and the main thread may itself be waiting for this lock (a close or an exit).

Result<void> WindowStateManager::save_window_state(const WindowAccess& windows, uint32_t flags) {
    std::vector<std::pair<std::string, WindowSnapshot>> taken;
    for (const std::string& label : ORVIA_TRY(windows.open_windows()))
        if (auto now = windows.snapshot(label)) taken.emplace_back(label, *now);
    std::lock_guard lock(m_mutex);
    load_once();
    for (const auto& [label, now] : taken) update_state(m_states[label], now, flags);
    return save_state_file(m_file, m_states);
}

void WindowStateManager::remember(const WindowAccess& windows, const std::string& label, uint32_t flags) {
    auto now = windows.snapshot(label);
    if (!now) return;
    std::lock_guard lock(m_mutex);
    load_once();
    update_state(m_states[label], *now, flags);
}

Result<void> WindowStateManager::restore_state(WindowAccess& windows, const std::string& label, uint32_t flags) {
    WindowState saved;
    {
        std::lock_guard lock(m_mutex);
        load_once();
        auto found = m_states.find(label);
        if (found == m_states.end()) return {};
        saved = found->second;
    }
    const RestorePlan plan = plan_restore(saved, flags, windows.monitors());
    // Applied outside the lock too: the shell may deliver window events that call back in.
    return windows.apply(label, plan);
}

}  // namespace orvia::shell::window_state
