#pragma once
// The application: Builder (plugins and hooks) -> App (built, with its backend) -> run().
// AppHandle is what plugins hold: copyable, usable from any thread.

#include "platform/base/result.hpp"
#include "platform/json/write.hpp"
#include "platform/shell/backend.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/context.hpp"
#include "platform/shell/events.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/menu.hpp"
#include "platform/shell/paths.hpp"
#include "platform/shell/plugin.hpp"
#include "platform/shell/run_event.hpp"
#include "platform/shell/runtime.hpp"
#include "platform/shell/tray.hpp"
#include "platform/shell/window.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

namespace orvia::shell {

namespace detail {
class AppCore;
struct CoreAccess;  // the shell's own parts reach the core through it (core/core_of.hpp)
}  // namespace detail

class AppHandle;

// A handle that does not keep the application alive, for callbacks that the application's own
// state holds (a server's, a timer's): a strong handle there would keep the application from
// ever being freed.
class WeakAppHandle {
public:
    WeakAppHandle() = default;
    // The handle while the application lives; none once it is gone.
    std::optional<AppHandle> lock() const;

private:
    friend class AppHandle;
    explicit WeakAppHandle(std::weak_ptr<detail::AppCore> core) : m_core(std::move(core)) {}
    std::weak_ptr<detail::AppCore> m_core;
};

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppCore> core);

    // Managed state, one value per type; the first manage() wins (returns false after that).
    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(find_erased(typeid(T)));
    }
    // Fatal when T is not managed.
    template <class T>
    T& state() const {
        return *static_cast<T*>(require_erased(typeid(T)).get());
    }

    const ShellContext& context() const noexcept;
    const JsonValue& config() const noexcept;
    const PackageInfo& package_info() const noexcept;
    const PathResolver& path() const noexcept;

    // A declared event to everyone, or to one target (a webview label, or a window label for all
    // of its webviews); the payload is the declared type, written by the shared writer.
    template <class P>
    [[nodiscard]] Result<void> emit(const EventKey<P>& event, const std::type_identity_t<P>& payload) const {
        return emit_written(std::nullopt, event.name(), written_payload(payload));
    }
    template <class P>
    [[nodiscard]] Result<void> emit_to(std::string_view target, const EventKey<P>& event,
                                       const std::type_identity_t<P>& payload) const {
        return emit_written(std::string(target), event.name(), written_payload(payload));
    }
    // For an event whose sender goes on the same whatever becomes of it (a status, a level, a
    // menu request, a closed window): emit fails only when the loop has ended or the name or
    // target is malformed, which a declared key rules out, so nobody is left to tell. A sender
    // that reports a failed emit uses emit() and says how.
    template <class P>
    void emit_best_effort(const EventKey<P>& event, const std::type_identity_t<P>& payload) const {
        static_cast<void>(emit(event, payload));
    }
    // The untyped escape: any valid name, any payload. For the events the interface names itself
    // (the event plugin's emit) and for tests.
    [[nodiscard]] Result<void> emit_untyped(std::string_view name, JsonValue payload) const;
    [[nodiscard]] Result<void> emit_untyped_to(std::string_view target, std::string_view name,
                                               JsonValue payload) const;
    [[nodiscard]] Result<ListenerId> listen(std::string_view name, EventListener listener) const;
    void unlisten(ListenerId id) const;

    // Asks the loop to exit with this code (from any thread). The exit-requested event comes
    // first and may prevent it; a second exit while one is under way is ignored.
    void exit(std::int32_t code) const;

    [[nodiscard]] Result<Window> create_window(WindowConfig config) const;
    // Lookups are main-thread queries: from another thread a loop that does not take one up
    // within the query bound gives its error, never a made-up "absent" or "none".
    [[nodiscard]] Result<std::optional<Window>> get_window(std::string_view label) const;
    [[nodiscard]] Result<std::vector<Window>> windows() const;
    [[nodiscard]] Result<std::optional<Webview>> get_webview(std::string_view label) const;
    [[nodiscard]] Result<std::vector<Webview>> webviews() const;
    [[nodiscard]] Result<std::vector<Monitor>> available_monitors() const;
    [[nodiscard]] Result<std::optional<Monitor>> primary_monitor() const;

    [[nodiscard]] Result<std::optional<Menu>> menu() const;
    [[nodiscard]] Result<void> set_menu(std::optional<Menu> menu) const;

    // Web-engine behaviours (find, reload, print, context menu, ...) that every webview blocks;
    // the bits are the default-behaviour blocker's. In place on the main thread, so webviews
    // created afterwards get them.
    [[nodiscard]] Result<void> set_blocked_behaviours(std::uint32_t flags) const;

    [[nodiscard]] Result<TrayIcon> add_tray(TrayIconConfig config) const;
    [[nodiscard]] Result<std::optional<TrayIcon>> tray_by_id(std::string_view id) const;
    [[nodiscard]] Result<void> remove_tray(std::string_view id) const;

    // The file paths on the system clipboard (Backend::request_clipboard_files), asked for on
    // the main thread; waits at most `timeout`, then gives none. Called on the main thread it
    // cannot wait there, and gives none.
    std::vector<std::string> clipboard_file_paths(std::chrono::milliseconds timeout) const;

    // Always queued, even on the main thread.
    [[nodiscard]] Result<void> run_on_main_thread(UniqueFunction<void()> job) const;
    bool is_main_thread() const noexcept;
    MainThread& main_thread() const noexcept;
    Runtime& runtime() const;

    // Sources of launches (the single-instance channel, the system) report them here; plugins
    // and the run-event handler receive them as SecondLaunchEvent / OpenedEvent.
    void notify_second_launch(std::vector<std::string> args, std::string cwd) const;
    void notify_opened_urls(std::vector<std::string> urls) const;

    WeakAppHandle weak() const noexcept { return WeakAppHandle(m_core); }

private:
    template <class P>
    static JsonValue written_payload(const P& payload) {
        if constexpr (std::is_null_pointer_v<P>) {
            return JsonValue(nullptr);
        } else {
            return json::write_value(payload);
        }
    }
    Result<void> emit_written(std::optional<std::string> target, std::string_view name, JsonValue payload) const;
    friend struct detail::CoreAccess;
    bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> find_erased(std::type_index type) const;
    std::shared_ptr<void> require_erased(std::type_index type) const;
    std::shared_ptr<detail::AppCore> m_core;
};

using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;
using WindowEventHook = std::function<void(AppHandle&, const Window&, const WindowEvent&)>;
using PageLoadHook = std::function<void(AppHandle&, const Webview&, const PageLoad&)>;
using MenuEventHook = std::function<void(AppHandle&, const MenuEvent&)>;
using SetupHook = std::function<Result<void>(AppHandle&)>;
// Shows the webview an automation session should drive and returns its label (main thread).
using AutomationWebviewHook = std::function<Result<std::string>(AppHandle&)>;

class App;

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    Builder& plugin(std::unique_ptr<Plugin> plugin);       // kept and set up in this order
    Builder& invoke_handler(InvokeHandler handler);        // the application's own commands
    Builder& on_page_load(PageLoadHook hook);
    Builder& on_window_event(WindowEventHook hook);        // appended to the listeners
    Builder& on_menu_event(MenuEventHook hook);            // appended to the listeners
    Builder& setup(SetupHook hook);                        // once, when the loop is ready
    Builder& menu(std::optional<Menu> menu);               // default: Menu::default_app_menu
    Builder& resource_dir(std::filesystem::path folder);   // instead of the executable's folder
    Builder& flush_hook(std::function<void()> flush);      // run just before the process ends
    // Where the shell's own errors go (a main-thread query the loop did not answer).
    Builder& log(LogSink sink);
    // The webview a WebDriver session gets when it asks for a browsing context (automation
    // mode only, see BackendOptions).
    Builder& automation_webview(AutomationWebviewHook hook);

    // Runs every plugin's setup step in order; the first failure is the build error. The
    // calling thread becomes the main thread.
    [[nodiscard]] Result<App> build(ShellContext context, std::unique_ptr<Backend> backend);

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

class App {
public:
    explicit App(std::shared_ptr<detail::AppCore> core);
    App(App&&) noexcept = default;
    App& operator=(App&&) noexcept = default;
    ~App();

    AppHandle handle() const;
    // Runs the event loop on the main thread. Never returns: when the loop ends the process
    // ends with the exit code (after the exit event, the on-drop steps and a flush).
    // SIGTERM, SIGINT and SIGHUP become an exit request without a code.
    [[noreturn]] void run(RunEventHandler handler);

private:
    friend struct detail::CoreAccess;
    std::shared_ptr<detail::AppCore> m_core;
};

}  // namespace orvia::shell
