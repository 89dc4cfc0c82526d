#pragma once
// Drives an application built on the headless backend: the test thread is the main thread and
// pumps its queue; the test injects what the operating system would do and reads back what the
// program did. Worker threads are real threads.
//
//   shell::Builder builder;  builder.plugin(helloworld::init());
//   auto backend = std::make_unique<shell::HeadlessBackend>();
//   auto app = builder.build(context, std::move(backend)).value();
//   shell::TestDriver driver(app);
//   driver.start();
//   auto reply = driver.invoke("main", "plugin:helloworld|ping", {{"value", "x"}});

#include "platform/shell/app.hpp"
#include "platform/shell/headless/headless_backend.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvia::shell {

// A test's capability check: the command keys ("plugin:<set>|<command>") granted to the
// application's own pages (any window or webview), every other call refused with its text.
CapabilityCheck allow_local_commands(std::vector<std::string> keys);

// A reply that may arrive later (from another thread, through the main thread).
class PendingReply {
public:
    bool ready() const;
    std::optional<CommandReply> get() const;
    void set(CommandReply reply);

private:
    mutable std::mutex m_mutex;
    std::optional<CommandReply> m_reply;
};

class TestDriver {
public:
    explicit TestDriver(App& app);  // the app must be built on a HeadlessBackend

    AppHandle handle() const { return m_app.handle(); }
    HeadlessBackend& backend() const { return *m_backend; }

    // What the loop does when it starts: the setup hook, then the ready event.
    void start(RunEventHandler handler = {});
    // Runs the jobs queued for the main thread so far.
    size_t pump();
    // Runs main-thread jobs as they come until `done` holds; false on time-out.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // ---- what the operating system would do ----
    // A command call from a webview's current page (local when it is one of the app's own).
    CommandReply invoke(std::string_view webview, std::string_view command,
                        nlohmann::json args = nlohmann::json::object());
    CommandReply invoke_as(Caller caller, std::string_view command,
                           nlohmann::json args = nlohmann::json::object());
    // The call only; the reply comes while the test pumps.
    std::shared_ptr<PendingReply> start_invoke(Caller caller, std::string_view command,
                                               nlohmann::json args = nlohmann::json::object());
    // The page's raw argument text, as the bridge receives it.
    CommandReply invoke_text(std::string_view webview, std::string_view command, std::string_view args_text);
    Caller caller_of(std::string_view webview) const;

    bool click_menu(std::string_view id);  // an item of the app menu or of a tray menu
    void click_item(const MenuItem& item, std::optional<std::string> tray_id = std::nullopt);
    void window_event(std::string_view label, WindowEvent event);
    void close_button(std::string_view label);
    // The window manager (the user through it) minimises, maximises, restores a window...
    void window_manager_sets(std::string_view label, WindowStates states);
    // ...or draws a frame around it: what the frame adds to the inner size (logical px).
    void frame_size(std::string_view label, Size frame);
    void page_load(std::string_view webview, std::string url, PageLoad::Kind kind);
    void deep_link(std::vector<std::string> urls);
    void second_launch(std::vector<std::string> args, std::string cwd);
    void request_exit();
    void reopen();
    SchemeResponse scheme_request(std::string_view scheme, SchemeRequest request);

    // ---- what the program did ----
    std::vector<WindowModel> windows() const;
    std::optional<WindowModel> window(std::string_view label) const;
    std::vector<WebviewModel> webviews() const;
    std::optional<Menu> app_menu() const { return m_backend->app_menu(); }
    std::optional<TrayModel> tray(std::string_view id) const;
    std::vector<DeliveredEvent> emitted() const { return m_backend->delivered(); }
    std::vector<DeliveredEvent> emitted(std::string_view name) const;
    std::optional<int> exit_code() const;

private:
    App& m_app;
    HeadlessBackend* m_backend;
};

}  // namespace orvia::shell
