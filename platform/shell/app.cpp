/*
 * Assembles the application and gives other code a way into it. Builder gathers plugins, hooks and
 * settings; build() moves them into one shared core, sets the plugins up and wraps the core in an
 * App, whose run() drives the backend's loop and then ends the process. Copies of AppHandle share
 * that core. Lookups and calls that create something wait for the main thread's answer, while
 * changes that need no answer run there in place or are queued.
 */
#include "platform/shell/app.hpp"

#include "platform/base/fatal.hpp"
#include "platform/shell/core/app_core.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <boost/asio/signal_set.hpp>

namespace orvia::shell {

namespace {

using Core = std::shared_ptr<detail::AppCore>;

// A question about the core's models: answered in place on the main thread, from elsewhere
// queued and waited for.
template <class T, class F>
Result<T> read(const Core& core, std::string question, F get) {
    // The explicit return type lets get hand back a plain value, such as the vector in windows(),
    // as well as a Result. The lambda borrows core and get by reference, so it is valid only while
    // this call is on the stack.
    auto answer = core->main_thread().query(question, [&]() -> Result<T> { return get(core); });
    if (!answer) return fail(std::move(answer).error());
    return std::move(answer).value();
}

}  // namespace

// ---- AppHandle ----

AppHandle::AppHandle(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

std::optional<AppHandle> WeakAppHandle::lock() const {
    // Testing and taking ownership are one step here, so the core cannot be freed between the
    // check and the making of the handle.
    if (auto core = m_core.lock()) return AppHandle(std::move(core));
    return std::nullopt;
}

// The header's templates see AppCore only as a declared name, so they strip the type to void and
// come through these three methods. The type_index is all that remembers the type: a caller must
// cast back to the same T it asked for.
bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
    return m_core->manage(type, std::move(value));
}
std::shared_ptr<void> AppHandle::find_erased(std::type_index type) const { return m_core->find_state(type); }
std::shared_ptr<void> AppHandle::require_erased(std::type_index type) const {
    auto value = m_core->find_state(type);
    // state<T>() dereferences the result without a check, so null must not get past this point.
    // try_state() goes through find_erased() instead and leaves the null to its caller.
    if (!value) fatal(std::string("state not managed: ") + type.name());
    return value;
}

const ShellContext& AppHandle::context() const noexcept { return m_core->context(); }
const JsonValue& AppHandle::config() const noexcept { return m_core->context().config; }
const PackageInfo& AppHandle::package_info() const noexcept { return m_core->context().package; }
const PathResolver& AppHandle::path() const noexcept { return m_core->paths(); }

Result<void> AppHandle::emit_untyped(std::string_view name, JsonValue payload) const {
    return m_core->emit(std::nullopt, name, std::move(payload));
}
Result<void> AppHandle::emit_untyped_to(std::string_view target, std::string_view name, JsonValue payload) const {
    return m_core->emit(std::string(target), name, std::move(payload));
}
// The typed emit() and emit_to() end here with their payload already turned into JSON. An empty
// target means everyone.
Result<void> AppHandle::emit_written(std::optional<std::string> target, std::string_view name, JsonValue payload) const {
    return m_core->emit(std::move(target), name, std::move(payload));
}
Result<ListenerId> AppHandle::listen(std::string_view name, EventListener listener) const {
    return m_core->listen(name, std::move(listener));
}
void AppHandle::unlisten(ListenerId id) const { m_core->unlisten(id); }

void AppHandle::exit(std::int32_t code) const { m_core->request_exit(code); }

Result<Window> AppHandle::create_window(WindowConfig config) const {
    // The question text copies the label out before read() starts, because the lambda moves config
    // away when it runs. For the same reason the lambda can do its work only once.
    return read<Window>(m_core, "create_window `" + config.label + "`",
                        [&](const Core& core) { return core->create_window(std::move(config)); });
}

Result<std::optional<Window>> AppHandle::get_window(std::string_view label_view) const {
    std::string label(label_view);
    return read<std::optional<Window>>(m_core, "get_window `" + label + "`",
                                       [&](const Core& core) -> std::optional<Window> {
                                           if (!core->find_window(label)) return std::nullopt;
                                           // The handle is made from the label; the model found
                                           // above is only tested for and does not leave the main
                                           // thread.
                                           return Window(core, label);
                                       });
}

Result<std::vector<Window>> AppHandle::windows() const {
    return read<std::vector<Window>>(m_core, "windows", [](const Core& core) {
        std::vector<Window> out;
        for (auto& label : core->window_labels()) out.emplace_back(core, label);
        return out;
    });
}

Result<std::optional<Webview>> AppHandle::get_webview(std::string_view label_view) const {
    std::string label(label_view);
    return read<std::optional<Webview>>(m_core, "get_webview `" + label + "`",
                                        [&](const Core& core) -> std::optional<Webview> {
                                            auto* model = core->find_webview(label);
                                            if (!model) return std::nullopt;
                                            // The owning window's label is read from the model
                                            // here, on the main thread, so the raw pointer is not
                                            // used after the lambda ends.
                                            return Webview(core, label, model->window);
                                        });
}

Result<std::vector<Webview>> AppHandle::webviews() const {
    return read<std::vector<Webview>>(m_core, "webviews", [](const Core& core) { return core->all_webviews(); });
}

Result<std::vector<Monitor>> AppHandle::available_monitors() const {
    return read<std::vector<Monitor>>(m_core, "available_monitors",
                                      [](const Core& core) { return core->backend().monitors(); });
}

Result<std::optional<Monitor>> AppHandle::primary_monitor() const {
    return read<std::optional<Monitor>>(m_core, "primary_monitor", [](const Core& core) -> std::optional<Monitor> {
        auto all = core->backend().monitors();
        if (all.empty()) return std::nullopt;
        // The first monitor in the backend's list counts as the primary one, so a backend must
        // list it first. An empty list is a successful answer with no monitor, not an error.
        return all.front();
    });
}

Result<std::optional<Menu>> AppHandle::menu() const {
    return read<std::optional<Menu>>(m_core, "menu", [](const Core& core) { return core->app_menu(); });
}

Result<void> AppHandle::set_menu(std::optional<Menu> menu) const {
    auto core = m_core;
    // The job may run after this call has returned, so it owns both the menu and a strong
    // reference to the core. It is mutable because it moves the menu on.
    return core->main_thread().run_or_queue(
        [core, menu = std::move(menu)]() mutable { core->set_app_menu(std::move(menu)); });
}

Result<TrayIcon> AppHandle::add_tray(TrayIconConfig config) const {
    return read<TrayIcon>(m_core, "add_tray `" + config.id + "`",
                          [&](const Core& core) { return core->add_tray(std::move(config)); });
}

Result<std::optional<TrayIcon>> AppHandle::tray_by_id(std::string_view id_view) const {
    std::string id(id_view);
    return read<std::optional<TrayIcon>>(m_core, "tray_by_id `" + id + "`",
                                         [&](const Core& core) -> std::optional<TrayIcon> {
                                             if (!core->find_tray(id)) return std::nullopt;
                                             return TrayIcon(core, id);
                                         });
}

Result<void> AppHandle::remove_tray(std::string_view id_view) const {
    auto core = m_core;
    // The id is copied into the job, as the caller's text behind the view may be gone by the time
    // a queued job runs.
    return core->main_thread().run_or_queue([core, id = std::string(id_view)] { core->remove_tray(id); });
}

Result<void> AppHandle::set_blocked_behaviours(std::uint32_t flags) const {
    auto core = m_core;
    return core->main_thread().run_or_queue([core, flags] { core->backend().set_blocked_behaviours(flags); });
}

Result<void> AppHandle::run_on_main_thread(UniqueFunction<void()> job) const {
    return m_core->main_thread().post(std::move(job));
}
bool AppHandle::is_main_thread() const noexcept { return m_core->main_thread().is_main_thread(); }
MainThread& AppHandle::main_thread() const noexcept { return m_core->main_thread(); }
Runtime& AppHandle::runtime() const { return async_runtime(); }

void AppHandle::notify_second_launch(std::vector<std::string> args, std::string cwd) const {
    auto core = m_core;
    (void)core->main_thread().post([core, args = std::move(args), cwd = std::move(cwd)]() mutable {
        // Being queued even when the caller is on the main thread, the delivery runs after the
        // caller's present work and not inside it.
        core->deliver_launch(RunEvent{SecondLaunchEvent{std::move(args), std::move(cwd)}});
    });
}

void AppHandle::notify_opened_urls(std::vector<std::string> urls) const {
    auto core = m_core;
    (void)core->main_thread().post([core, urls = std::move(urls)]() mutable {
        core->deliver_launch(RunEvent{OpenedEvent{std::move(urls)}});
    });
}

// ---- Builder ----

struct Builder::Parts {
    std::vector<std::unique_ptr<Plugin>> plugins;
    detail::Hooks hooks;
    // Tells menu(nullopt), which asks for no menu, from menu() never having been called, which
    // gives the default one. The optional alone is empty in both cases.
    bool menu_given = false;
    std::optional<Menu> menu;
    std::optional<std::filesystem::path> resource_dir;
    LogSink log;
};

Builder::Builder() : m_parts(std::make_unique<Parts>()) {}
// The destructor and the moves are defined here because deleting Parts needs its full definition,
// which the header does not have. A moved-from Builder holds no Parts, so its setters and build()
// must not be called.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    // build() calls name() on each plugin without a null check, so the pointer must not be null.
    m_parts->plugins.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    m_parts->hooks.invoke = std::move(handler);
    return *this;
}
Builder& Builder::on_page_load(PageLoadHook hook) {
    // Page-load, window and menu hooks add up, while the invoke handler, setup, flush and
    // automation hooks replace the one before. Two on_page_load() calls and two setup() calls
    // leave two page hooks and one setup hook.
    m_parts->hooks.page_load.push_back(std::move(hook));
    return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
    m_parts->hooks.window_event.push_back(std::move(hook));
    return *this;
}
Builder& Builder::on_menu_event(MenuEventHook hook) {
    m_parts->hooks.menu_event.push_back(std::move(hook));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    m_parts->hooks.setup = std::move(hook);
    return *this;
}
Builder& Builder::menu(std::optional<Menu> menu) {
    m_parts->menu_given = true;
    m_parts->menu = std::move(menu);
    return *this;
}
Builder& Builder::resource_dir(std::filesystem::path folder) {
    m_parts->resource_dir = std::move(folder);
    return *this;
}
Builder& Builder::flush_hook(std::function<void()> flush) {
    m_parts->hooks.flush = std::move(flush);
    return *this;
}
Builder& Builder::log(LogSink sink) {
    m_parts->log = std::move(sink);
    return *this;
}
Builder& Builder::automation_webview(AutomationWebviewHook hook) {
    m_parts->hooks.automation_webview = std::move(hook);
    return *this;
}

Result<App> Builder::build(ShellContext context, std::unique_ptr<Backend> backend) {
    // The checks come before any part is moved out, so a refusal here leaves the Builder's
    // settings as they were. The context and backend were passed by value and are used up either
    // way.
    if (!has_async_runtime()) return fail("the asynchronous runtime has not been handed to the shell");
    if (!backend) return fail("no shell backend given");
    for (size_t i = 0; i < m_parts->plugins.size(); ++i) {
        const auto& name = m_parts->plugins[i]->name();
        if (name.empty() || name == "event")
            return fail("plugin name `" + name + "` is not allowed");
        // Each name is compared with the earlier ones only, which covers every pair once: for a,
        // b, a the clash shows at i = 2, j = 0.
        for (size_t j = 0; j < i; ++j)
            if (m_parts->plugins[j]->name() == name) return fail("plugin `" + name + "` is registered twice");
    }
    // Copied now because the next statement moves context away, and the default menu below still
    // needs the name.
    std::string product = context.product_name;
    auto core = std::make_shared<detail::AppCore>(std::move(context), std::move(backend),
                                                  m_parts->resource_dir);
    core->main_thread().set_log(std::move(m_parts->log));
    // Plugins and hooks move into the core before setup_plugins(), which works on what the core
    // holds. The Builder has none left afterwards, so it serves for one build.
    core->plugins() = std::move(m_parts->plugins);
    core->hooks() = std::move(m_parts->hooks);
    core->set_app_menu(m_parts->menu_given ? m_parts->menu : Menu::default_app_menu(product));
    auto done = core->setup_plugins();
    if (!done) {
        // No App exists yet whose destructor would do this, so the plugins set up before the
        // failing one are torn down here.
        core->teardown();
        return fail(std::move(done).error());
    }
    return App(std::move(core));
}

// ---- App ----

App::App(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

App::~App() {
    // A moved-from App has no core, hence the test. run() ends the process without coming back
    // here, so this serves an App that is built but not run.
    if (m_core) m_core->teardown();
}

AppHandle App::handle() const { return AppHandle(m_core); }

namespace {

// SIGTERM, SIGINT and SIGHUP: an exit request without a code, as a quit from the user.
void watch_signals(asio::signal_set* signals, std::weak_ptr<detail::AppCore> weak) {
    // One async_wait() takes one signal, so the handler arms the next wait itself and a second
    // Ctrl+C is still received. It holds the core weakly, so a wait left pending does not keep the
    // application alive.
    signals->async_wait([signals, weak](const boost::system::error_code& error, int) {
        // An error, such as a cancelled wait, ends the chain: nothing is armed again.
        if (error) return;
        if (auto core = weak.lock()) core->request_exit(std::nullopt);
        watch_signals(signals, weak);
    });
}

}  // namespace

void App::run(RunEventHandler handler) {
    auto core = m_core;
    core->set_run_handler(std::move(handler));
    asio::signal_set* signals = &hold_exit_signals(async_runtime());
    int code;
    {
        // The braces end this scope as soon as the loop returns, before the flush hook runs.
        InsideRuntimeScope inside;
        // A signal that came during start-up is taken only now, with the loop running.
        (void)core->main_thread().post([core, signals] {
            // The core is told that the loop is ready before the first wait is armed, so an exit
            // request from a signal cannot come ahead of it.
            core->loop_ready();
            watch_signals(signals, core);
        });
        code = core->backend().run_loop();
    }
    // The hook is optional, and calling an empty std::function would throw.
    if (core->hooks().flush) core->hooks().flush();
    // _exit() skips static destructors and atexit handlers and does not write out stdio buffers,
    // so text still buffered in any open output stream would be lost without this.
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace orvia::shell
