/*
 * Keeps the core's requests in memory and plays the part of a window manager, with one mutex
 * guarding the shared state. Window and webview requests become text lines in a bounded queue,
 * while menus, trays and window states are held as their latest values. State changes travel back
 * to the core through the bound host, so bind() has to come before run_loop(), update_window() or
 * window_manager_sets(). The inspection methods return copies taken under the lock.
 */
#include "platform/shell/headless/headless_backend.hpp"

#include <chrono>
#include <cstdio>

namespace orvia::shell {

HeadlessBackend::HeadlessBackend() : m_monitors{Monitor{"headless-0", 0, 0, 1920, 1080, 1.0}} {}

int HeadlessBackend::run_loop() {
    auto& main = m_host->main_thread();
    for (;;) {
        {
            // The lock ends with this block, before any job runs. Jobs may call back into this
            // class, and the mutex is not recursive, so holding it across run_pending() would
            // deadlock.
            std::lock_guard lock(m_mutex);
            // Checked before each wait, so a code set before the loop starts returns at once
            // without running a job, and a job that calls quit() ends the loop once run_pending()
            // returns.
            if (m_quit_code) return *m_quit_code;
        }
        main.wait_for_jobs(std::chrono::hours(1));
        main.run_pending();
    }
}

void HeadlessBackend::quit(int code) {
    std::lock_guard lock(m_mutex);
    // The first code wins: quit(3) followed by quit(0) leaves 3.
    if (!m_quit_code) m_quit_code = code;
}

std::vector<Monitor> HeadlessBackend::monitors() {
    std::lock_guard lock(m_mutex);
    return m_monitors;
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(m_mutex);
    m_monitors = std::move(monitors);
}

void HeadlessBackend::fail_next(std::string label, WindowChange change, std::string message, int times) {
    std::lock_guard lock(m_mutex);
    m_failures.push_back(Failure{std::move(label), change, std::move(message), times});
}

// Uses the oldest entry that matches both label and change, so several failures queued for the
// same request come out in the order they were added.
Result<void> HeadlessBackend::injected_failure(const std::string& label, WindowChange change) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
        if (it->label == label && it->change == change) {
            // Copied first because the erase below destroys the entry. With times = 2 the first
            // match leaves 1 and keeps the entry; the second reaches 0 and removes it.
            std::string message = it->message;
            if (--it->times <= 0) m_failures.erase(it);
            return fail(std::move(message));
        }
    }
    return {};
}

// Takes the mutex itself, so callers must call it before they lock.
void HeadlessBackend::record(std::string line) {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(line));
    // Drops the oldest line once the limit is passed, so the queue holds the newest ones.
    if (m_requests.size() > RECORD_LIMIT) m_requests.pop_front();
}

Result<void> HeadlessBackend::create_window(const WindowModel& window) {
    record(window.config.label + ":create " + window.url);
    std::lock_guard lock(m_mutex);
    // Assigned rather than inserted, so a window created again under an old label does not inherit
    // the earlier states.
    m_window_manager[window.config.label] = WindowStates{};
    return {};
}

Result<void> HeadlessBackend::update_window(const WindowModel& window, WindowChange change) {
    const std::string& label = window.config.label;
    // Comes before record(), so a request that is made to fail leaves no line in requests() and
    // changes no state.
    ORVIA_TRY(injected_failure(label, change));
    record(label + ":" + std::string(to_string(change)));
    WindowStates states;
    {
        std::lock_guard lock(m_mutex);
        // The request is already recorded here, so a test can still see it when the window manager
        // is set not to answer.
        if (!m_window_manager_answers) return {};
        WindowStates& held = m_window_manager[label];
        // The flags are independent: Maximize followed by Minimize leaves both set. The copy lets
        // the check below drop requests that change nothing, such as a second Maximize, so no
        // report is posted for them.
        const WindowStates before = held;
        switch (change) {
            case WindowChange::Minimize: held.minimized = true; break;
            case WindowChange::Unminimize: held.minimized = false; break;
            case WindowChange::Maximize: held.maximized = true; break;
            case WindowChange::Unmaximize: held.maximized = false; break;
            case WindowChange::Fullscreen: held.fullscreen = true; break;
            case WindowChange::Unfullscreen: held.fullscreen = false; break;
            default: return {};
        }
        if (held == before) return {};
        // The posted job carries this snapshot, so a later change does not alter a report already
        // queued.
        states = held;
    }
    // The answer comes later, never inside the request, as from a real window manager.
    BackendHost* host = m_host;
    (void)host->main_thread().post([host, label, states] { host->os_window_state(label, states); });
    return {};
}

void HeadlessBackend::destroy_window(const std::string& label) {
    record(label + ":destroy");
    std::lock_guard lock(m_mutex);
    m_window_manager.erase(label);
}

void HeadlessBackend::set_window_manager_answers(bool answers) {
    std::lock_guard lock(m_mutex);
    m_window_manager_answers = answers;
}

void HeadlessBackend::window_manager_sets(const std::string& label, WindowStates states) {
    {
        std::lock_guard lock(m_mutex);
        auto it = m_window_manager.find(label);
        // An unknown label is ignored and nothing is reported to the host.
        if (it == m_window_manager.end()) return;
        it->second = states;
    }
    // Called after unlocking, since the core may call back into this backend. Unlike
    // update_window(), this reports at once, even if the states are the same or the window manager
    // is set not to answer.
    m_host->os_window_state(label, states);
}

WindowStates HeadlessBackend::window_manager_states(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_window_manager.find(label);
    return it == m_window_manager.end() ? WindowStates{} : it->second;
}

Result<void> HeadlessBackend::create_webview(const WebviewModel& webview) {
    record(webview.label + ":create-webview " + webview.url);
    return {};
}

Result<void> HeadlessBackend::update_webview(const WebviewModel& webview) {
    record(webview.label + ":update-webview " + webview.url);
    return {};
}

void HeadlessBackend::destroy_webview(const std::string& label) { record(label + ":destroy-webview"); }

void HeadlessBackend::deliver_event(const Event& event, const std::vector<EventTarget>& targets) {
    std::vector<std::string> webviews;
    // One name per target in the same order, so a webview named by two targets appears twice.
    for (const auto& target : targets) webviews.push_back(target.webview);
    std::lock_guard lock(m_mutex);
    m_delivered.push_back(DeliveredEvent{event, std::move(webviews), targets});
    if (m_delivered.size() > RECORD_LIMIT) m_delivered.pop_front();
}

void HeadlessBackend::deliver_channel_message(const ChannelMessage& message) {
    std::lock_guard lock(m_mutex);
    m_channel_messages.push_back(message);
    if (m_channel_messages.size() > RECORD_LIMIT) m_channel_messages.pop_front();
}

std::vector<ChannelMessage> HeadlessBackend::channel_messages() const {
    std::lock_guard lock(m_mutex);
    return {m_channel_messages.begin(), m_channel_messages.end()};
}

void HeadlessBackend::set_app_menu(const std::optional<Menu>& menu) {
    std::lock_guard lock(m_mutex);
    m_app_menu = menu;
    // Counts each call, including one that repeats the same menu or clears it.
    ++m_app_menu_updates;
}

size_t HeadlessBackend::app_menu_updates() const {
    std::lock_guard lock(m_mutex);
    return m_app_menu_updates;
}

void HeadlessBackend::update_tray(const TrayModel& tray) {
    std::lock_guard lock(m_mutex);
    // Replaces the whole model, and adds the tray if its id is new.
    m_trays[tray.id] = tray;
}

void HeadlessBackend::remove_tray(const std::string& id) {
    std::lock_guard lock(m_mutex);
    m_trays.erase(id);
}

void HeadlessBackend::set_blocked_behaviours(std::uint32_t flags) {
    record("blocked-behaviours " + std::to_string(flags));
}

void HeadlessBackend::clip_bottom_corners(const std::string& webview, double radius) {
    char text[32];
    // %g drops trailing zeros, so 12.0 is recorded as "12" and 12.5 as "12.5".
    std::snprintf(text, sizeof text, "%g", radius);
    record(webview + ":clip " + text);
}

void HeadlessBackend::predefined_action(PredefinedKind kind, const std::string& focused_window) {
    record(focused_window + ":predefined " + std::string(to_string(kind)));
}

std::vector<std::string> HeadlessBackend::requests() const {
    std::lock_guard lock(m_mutex);
    return {m_requests.begin(), m_requests.end()};
}

std::vector<DeliveredEvent> HeadlessBackend::delivered() const {
    std::lock_guard lock(m_mutex);
    return {m_delivered.begin(), m_delivered.end()};
}

std::optional<Menu> HeadlessBackend::app_menu() const {
    std::lock_guard lock(m_mutex);
    return m_app_menu;
}

std::map<std::string, TrayModel> HeadlessBackend::trays() const {
    std::lock_guard lock(m_mutex);
    return m_trays;
}

std::optional<int> HeadlessBackend::quit_code() const {
    std::lock_guard lock(m_mutex);
    return m_quit_code;
}

}  // namespace orvia::shell
