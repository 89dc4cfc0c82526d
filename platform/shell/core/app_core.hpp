#pragma once
// The application's insides, shared by every handle. Internal to the shell: plugins use AppHandle.
// Models (windows, webviews, menus, trays, webview listeners) are touched only on the main thread.

#include "platform/shell/app.hpp"
#include "platform/shell/core/event_hub.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace orvia::shell::detail {

struct TrayEntry {
    TrayModel model;
    std::function<void(AppHandle&, const MenuEvent&)> on_menu_event;
};

struct Hooks {
    InvokeHandler invoke;
    std::vector<PageLoadHook> page_load;
    std::vector<WindowEventHook> window_event;
    std::vector<MenuEventHook> menu_event;
    SetupHook setup;
    std::function<void()> flush;
    AutomationWebviewHook automation_webview;
};

class AppCore final : public BackendHost, public std::enable_shared_from_this<AppCore> {
public:
    AppCore(ShellContext context, std::unique_ptr<Backend> backend,
            std::optional<std::filesystem::path> resource_dir);
    ~AppCore();

    AppHandle handle() { return AppHandle(shared_from_this()); }

    // BackendHost
    MainThread& main_thread() override { return m_main; }
    void os_window_event(std::string_view label, WindowEvent event) override;
    void os_window_state(std::string_view label, WindowStates states) override;
    void os_frame_size(std::string_view label, Size frame) override;
    void os_page_load(std::string_view webview, PageLoad load) override;
    void os_menu_click(const MenuItem& item, std::optional<std::string> tray_id) override;
    void os_exit_request() override;
    void os_display_lost() override;
    void os_reopen() override;
    void os_command(std::string_view full_name, nlohmann::json args, Caller caller,
                    ReplySink sink) override;
    void os_command_text(std::string_view full_name, std::string_view args_text, Caller caller,
                         ReplySink sink) override;
    SchemeResponse os_scheme_request(std::string_view scheme, const SchemeRequest& request) override;
    bool is_app_url(std::string_view url) const override;
    Result<std::string> os_automation_webview() override;

    // Build and run.
    Result<void> setup_plugins();
    void loop_ready();                                // setup hook, then ReadyEvent
    void request_exit(std::optional<std::int32_t> code);  // always queued
    void deliver_launch(const RunEvent& event) { deliver_run_event(event); }
    void set_run_handler(RunEventHandler handler) { m_run_handler = std::move(handler); }
    std::optional<int> exit_code() const;             // once the exit has run
    void teardown();                                  // drops plugins, hooks, state (breaks cycles)

    // Events.
    Result<void> emit(std::optional<std::string> target, std::string_view name, JsonValue payload);
    Result<ListenerId> listen(std::string_view name, EventListener listener);
    void unlisten(ListenerId id);
    // Webview (interface) listeners, main thread.
    void webview_listen(const std::string& webview, std::uint64_t id, std::string event);
    // Senders for the channels a page of this webview passes (channel_delivery.cpp).
    std::function<IpcChannel(ChannelRef)> channel_opener(const std::string& webview);
    void webview_unlisten(const std::string& webview, std::uint64_t id);

    // Windows (main thread).
    Result<Window> create_window(WindowConfig config);
    WindowModel* find_window(std::string_view label);
    WebviewModel* find_webview(std::string_view label);
    Result<void> change_window(std::string_view label, WindowChange change,
                               const std::function<void(WindowModel&)>& edit);
    void close_window(const std::string& label);    // raises CloseRequested
    void destroy_window(const std::string& label);  // no CloseRequested
    Result<Webview> add_child_webview(const std::string& window, WebviewConfig config);
    Result<void> change_webview(std::string_view label, const std::function<void(WebviewModel&)>& edit);
    void close_webview(const std::string& label);
    std::optional<Monitor> monitor_of(const WindowModel& window);
    std::vector<std::string> window_labels() const { return m_window_order; }
    std::vector<Webview> webviews_of(const std::string& window);
    std::vector<Webview> all_webviews();
    std::string resolve_url(std::string_view url) const;

    // Menus and trays (main thread).
    std::optional<Menu> app_menu() const { return m_app_menu; }
    void set_app_menu(std::optional<Menu> menu);
    Result<TrayIcon> add_tray(TrayIconConfig config);
    TrayEntry* find_tray(std::string_view id);
    void tray_changed(const std::string& id);
    void remove_tray(const std::string& id);

    // State.
    bool manage(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> find_state(std::type_index type) const;

    const ShellContext& context() const noexcept { return m_context; }
    const PathResolver& paths() const noexcept { return m_paths; }
    Backend& backend() noexcept { return *m_backend; }
    Hooks& hooks() noexcept { return m_hooks; }
    std::vector<std::unique_ptr<Plugin>>& plugins() noexcept { return m_plugins; }
    bool exiting() const noexcept { return m_exiting.load(); }

private:
    void deliver_run_event(const RunEvent& event);
    void deliver_window_event(const std::string& label, const WindowEvent& event);
    void run_exit(std::optional<std::int32_t> code);
    std::shared_ptr<std::function<void()>> menu_observer(std::optional<std::string> tray_id);
    // A responder for a page's call: its reply reaches the page on the main thread, whichever
    // thread answered.
    Responder main_thread_responder(std::string full_name, ReplySink sink);

    ShellContext m_context;
    PathResolver m_paths;
    MainThread m_main;
    std::unique_ptr<Backend> m_backend;
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    std::unique_ptr<Plugin> m_event_plugin;
    Hooks m_hooks;
    RunEventHandler m_run_handler;

    mutable std::shared_mutex m_state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;

    EventHub m_events;

    std::map<std::string, WindowModel, std::less<>> m_windows;
    // The frame a backend reports while it creates a window, before the model is in m_windows.
    std::optional<std::pair<std::string, Size>> m_frame_while_creating;
    std::vector<std::string> m_window_order;
    std::map<std::string, WebviewModel, std::less<>> m_webviews;
    std::optional<Menu> m_app_menu;
    std::map<std::string, TrayEntry, std::less<>> m_trays;

    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_exiting{false};
    std::atomic<bool> m_exit_delivered{false};  // the exit event and the on-drop steps ran
    mutable std::mutex m_exit_mutex;
    std::optional<int> m_exit_code;

    friend class orvia::shell::App;
};

}  // namespace orvia::shell::detail
