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

Result<void> WindowStateManager::save_window_state(const WindowAccess& windows, uint32_t flags) {
    std::lock_guard lock(m_mutex);
    load_once();
    for (const std::string& label : windows.open_windows())
        if (auto now = windows.snapshot(label)) update_state(m_states[label], *now, flags);
    return save_state_file(m_file, m_states);
}

void WindowStateManager::remember(const WindowAccess& windows, const std::string& label, uint32_t flags) {
    std::lock_guard lock(m_mutex);
    load_once();
    if (auto now = windows.snapshot(label)) update_state(m_states[label], *now, flags);
}

Result<void> WindowStateManager::restore_state(WindowAccess& windows, const std::string& label, uint32_t flags) {
    RestorePlan plan;
    {
        std::lock_guard lock(m_mutex);
        load_once();
        auto found = m_states.find(label);
        if (found == m_states.end()) return {};
        plan = plan_restore(found->second, flags, windows.monitors());
    }
    // Applied outside the lock: the shell may deliver window events that call back in.
    return windows.apply(label, plan);
}

}  // namespace orvia::shell::window_state
