#pragma once
// The in-memory backend: no display. It keeps what a toolkit would show (windows, webviews,
// the application menu, trays) as recorded requests and delivered events, and runs the
// main-thread queue as its loop. Under the test driver the test thread pumps the queue
// instead of run_loop().

#include "platform/shell/backend.hpp"

#include <deque>
#include <map>
#include <mutex>

namespace orvia::shell {

struct DeliveredEvent {
    Event event;
    std::vector<std::string> webviews;  // the listening webviews it went to
    std::vector<EventTarget> targets;   // the same, with the handler ids each was given
};

class HeadlessBackend final : public Backend {
public:
    HeadlessBackend();

    std::string_view name() const override { return "headless"; }
    void bind(BackendHost& host) override { m_host = &host; }
    int run_loop() override;
    void quit(int code) override;

    std::vector<Monitor> monitors() override;
    Result<void> create_window(const WindowModel& window) override;
    Result<void> update_window(const WindowModel& window, WindowChange change) override;
    void destroy_window(const std::string& label) override;
    Result<void> create_webview(const WebviewModel& webview) override;
    Result<void> update_webview(const WebviewModel& webview) override;
    void destroy_webview(const std::string& label) override;
    void deliver_event(const Event& event, const std::vector<EventTarget>& targets) override;
    void deliver_channel_message(const ChannelMessage& message) override;
    void set_app_menu(const std::optional<Menu>& menu) override;
    void update_tray(const TrayModel& tray) override;
    void remove_tray(const std::string& id) override;
    void set_blocked_behaviours(std::uint32_t flags) override;
    void clip_bottom_corners(const std::string& webview, double radius) override;
    void predefined_action(PredefinedKind kind, const std::string& focused_window) override;

    // Scripting and inspection (main thread unless noted).
    BackendHost& host() { return *m_host; }
    void set_monitors(std::vector<Monitor> monitors);
    // The window manager. It answers a program's minimise, maximise and full-screen requests by
    // reporting the new states back (a queued job, as a real one answers later); with
    // `answers` false it ignores them, as a desktop without a window manager does.
    void set_window_manager_answers(bool answers);
    // The window manager changes a window's states, as after the user's click.
    void window_manager_sets(const std::string& label, WindowStates states);
    WindowStates window_manager_states(const std::string& label) const;
    // The next `times` requests of this kind on this window fail with `message`.
    void fail_next(std::string label, WindowChange change, std::string message, int times = 1);
    // The most recent RECORD_LIMIT of each, so a long headless run does not grow without end.
    static constexpr size_t RECORD_LIMIT = 100'000;
    std::vector<std::string> requests() const;     // "main:show", "main:create", ...
    std::vector<DeliveredEvent> delivered() const; // every emit, in order (any thread)
    // Every message that reached a page's channel, in order (any thread).
    std::vector<ChannelMessage> channel_messages() const;
    std::optional<Menu> app_menu() const;
    size_t app_menu_updates() const;  // how often the core asked to show the app menu anew
    std::map<std::string, TrayModel> trays() const;
    std::optional<int> quit_code() const;

private:
    Result<void> injected_failure(const std::string& label, WindowChange change);
    void record(std::string line);

    BackendHost* m_host = nullptr;
    mutable std::mutex m_mutex;
    std::vector<Monitor> m_monitors;
    std::deque<std::string> m_requests;
    std::deque<DeliveredEvent> m_delivered;
    std::deque<ChannelMessage> m_channel_messages;
    std::optional<Menu> m_app_menu;
    size_t m_app_menu_updates = 0;
    std::map<std::string, TrayModel> m_trays;
    struct Failure {
        std::string label;
        WindowChange change;
        std::string message;
        int times;
    };
    std::vector<Failure> m_failures;
    std::optional<int> m_quit_code;
    bool m_window_manager_answers = true;
    std::map<std::string, WindowStates> m_window_manager;  // per label: what it has given the window
};

}  // namespace orvia::shell
