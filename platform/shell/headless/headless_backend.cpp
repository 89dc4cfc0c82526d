#include "platform/shell/headless/headless_backend.hpp"

#include <chrono>

namespace orvia::shell {

HeadlessBackend::HeadlessBackend() : m_monitors{Monitor{"headless-0", 0, 0, 1920, 1080, 1.0}} {}

int HeadlessBackend::run_loop() {
    auto& main = m_host->main_thread();
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_quit_code) return *m_quit_code;
        }
        main.wait_for_jobs(std::chrono::hours(1));
        main.run_pending();
    }
}

void HeadlessBackend::quit(int code) {
    std::lock_guard lock(m_mutex);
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

Result<void> HeadlessBackend::injected_failure(const std::string& label, WindowChange change) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
        if (it->label == label && it->change == change) {
            std::string message = it->message;
            if (--it->times <= 0) m_failures.erase(it);
            return fail(std::move(message));
        }
    }
    return {};
}

void HeadlessBackend::record(std::string line) {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(line));
    if (m_requests.size() > RECORD_LIMIT) m_requests.pop_front();
}

Result<void> HeadlessBackend::create_window(const WindowModel& window) {
    record(window.config.label + ":create " + window.url);
    return {};
}

Result<void> HeadlessBackend::update_window(const WindowModel& window, WindowChange change) {
    ORVIA_TRY(injected_failure(window.config.label, change));
    record(window.config.label + ":" + std::string(to_string(change)));
    return {};
}

void HeadlessBackend::destroy_window(const std::string& label) { record(label + ":destroy"); }

Result<void> HeadlessBackend::create_webview(const WebviewModel& webview) {
    record(webview.label + ":create-webview " + webview.url);
    return {};
}

Result<void> HeadlessBackend::update_webview(const WebviewModel& webview) {
    record(webview.label + ":update-webview " + webview.url);
    return {};
}

void HeadlessBackend::destroy_webview(const std::string& label) { record(label + ":destroy-webview"); }

void HeadlessBackend::deliver_event(const Event& event, const std::vector<std::string>& webviews) {
    std::lock_guard lock(m_mutex);
    m_delivered.push_back(DeliveredEvent{event, webviews});
    if (m_delivered.size() > RECORD_LIMIT) m_delivered.pop_front();
}

void HeadlessBackend::set_app_menu(const std::optional<Menu>& menu) {
    std::lock_guard lock(m_mutex);
    m_app_menu = menu;
    ++m_app_menu_updates;
}

size_t HeadlessBackend::app_menu_updates() const {
    std::lock_guard lock(m_mutex);
    return m_app_menu_updates;
}

void HeadlessBackend::update_tray(const TrayModel& tray) {
    std::lock_guard lock(m_mutex);
    m_trays[tray.id] = tray;
}

void HeadlessBackend::remove_tray(const std::string& id) {
    std::lock_guard lock(m_mutex);
    m_trays.erase(id);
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
