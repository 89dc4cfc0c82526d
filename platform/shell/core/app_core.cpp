/*
 * Carries the application from plugin set-up through the ready event and its window, page and menu
 * events to exit. Notices from the OS side update the window and webview models first, then go on
 * to plugins, hooks and listeners. The flags m_exiting and m_exit_delivered let a normal exit and
 * a lost display share one clean-up without running it twice. Emitted events reach native
 * listeners at once and pages through the main queue; teardown comes last and releases what the
 * rest relies on.
 */
#include "platform/shell/core/app_core.hpp"

#include "platform/base/fatal.hpp"
#include "platform/shell/core/event_plugin.hpp"

#include <algorithm>

namespace orvia::shell::detail {

// m_paths reads the context after it was moved in, so m_context must be declared before m_paths.
// The backend is bound in the body, when the members it may call back into exist.
AppCore::AppCore(ShellContext context, std::unique_ptr<Backend> backend,
                 std::optional<std::filesystem::path> resource_dir)
    : m_context(std::move(context)),
      m_paths(m_context.identifier, std::move(resource_dir)),
      m_backend(std::move(backend)),
      m_event_plugin(make_event_plugin()) {
    m_backend->bind(*this);
}

AppCore::~AppCore() = default;

// ---- build, ready, exit ----

Result<void> AppCore::setup_plugins() {
    auto app = handle();
    for (auto& plugin : m_plugins) {
        auto done = plugin->setup(app);
        // The first failure ends the loop: later plugins are not set up, and earlier ones are not
        // undone.
        if (!done) return fail("failed to set up plugin `" + plugin->name() + "`: " + done.error().message);
    }
    return {};
}

void AppCore::deliver_run_event(const RunEvent& event) {
    auto app = handle();
    for (auto& plugin : m_plugins) plugin->on_run_event(app, event);
    if (m_run_handler) m_run_handler(app, event);
}

void AppCore::loop_ready() {
    // Only the first call gets past this, so setup and ReadyEvent happen once.
    if (m_ready.exchange(true)) return;
    auto app = handle();
    if (m_hooks.setup) {
        auto done = m_hooks.setup(app);
        if (!done) fatal(done.error().message);
    }
    deliver_run_event(ReadyEvent{});
}

void AppCore::request_exit(std::optional<std::int32_t> code) {
    // Held weakly, so a queued exit does not keep the core alive; if the core has gone, the
    // request does nothing.
    std::weak_ptr<AppCore> weak = weak_from_this();
    (void)m_main.post([weak, code] {
        if (auto self = weak.lock()) self->run_exit(code);
    });
}

// Asks first, commits second. m_exiting is set only after ExitRequestedEvent went through
// unprevented, so a prevented exit leaves the application able to ask again later.
void AppCore::run_exit(std::optional<std::int32_t> code) {
    if (m_exiting.load()) return;
    RunEvent request{ExitRequestedEvent(code)};
    deliver_run_event(request);
    if (std::get<ExitRequestedEvent>(request).is_prevented()) return;
    // Checked again because a handler of the event above, or a lost display, may have started the
    // exit meanwhile.
    if (m_exiting.exchange(true)) return;
    m_main.note_final_exit_begun();

    std::int32_t exit_code = code.value_or(0);
    // A copy, so destroying windows cannot disturb the loop. Windows go in reverse order: with
    // main, then settings, settings goes first.
    auto labels = m_window_order;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) destroy_window(*it);
    // os_display_lost claims the same flag; whichever comes first delivers ExitEvent and on_drop.
    if (!m_exit_delivered.exchange(true)) {
        deliver_run_event(ExitEvent{exit_code});
        auto app = handle();
        for (auto& plugin : m_plugins) plugin->on_drop(app);
    }
    {
        std::lock_guard lock(m_exit_mutex);
        m_exit_code = exit_code;
    }
    m_main.close();
    m_backend->quit(exit_code);
}

// Empty until an exit has recorded its code; an exit requested without a code records 0.
std::optional<int> AppCore::exit_code() const {
    std::lock_guard lock(m_exit_mutex);
    return m_exit_code;
}

void AppCore::teardown() {
    m_main.close();
    m_plugins.clear();
    m_hooks = Hooks{};
    m_run_handler = nullptr;
    m_events.clear_listeners();
    // Destroyed outside the lock: a state's destructor may join a thread that looks a state up.
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    {
        std::unique_lock lock(m_state_mutex);
        // While the states are being destroyed, find_state meets an emptied map and returns null
        // instead of waiting.
        states.swap(m_state);
    }
    states.clear();
    m_trays.clear();
    m_app_menu.reset();
    m_events.clear_webviews();
}

// ---- OS side ----

void AppCore::os_exit_request() { request_exit(std::nullopt); }

// An exit that cannot be refused: no ExitRequestedEvent is sent, no window is destroyed here and
// the backend is not told to quit. The code becomes 1, even if run_exit had already recorded
// another.
void AppCore::os_display_lost() {
    // Set first, so an exit request still in the queue returns at once.
    m_exiting.store(true);
    // Also when the display went during an exit's window teardown: the clean-up has not run yet.
    if (!m_exit_delivered.exchange(true)) {
        deliver_run_event(ExitEvent{1});
        auto app = handle();
        for (auto& plugin : m_plugins) plugin->on_drop(app);
    }
    {
        std::lock_guard lock(m_exit_mutex);
        m_exit_code = 1;
    }
    // Runs after ExitEvent and on_drop, so it also covers what those handlers left to write.
    if (m_hooks.flush) m_hooks.flush();
    std::fflush(nullptr);
}

Result<std::string> AppCore::os_automation_webview() {
    if (!m_hooks.automation_webview) return fail("the application names no webview for automation");
    if (m_exiting.load()) return fail("the application is exiting");
    AppHandle app = handle();
    return m_hooks.automation_webview(app);
}

void AppCore::os_reopen() {
    bool visible = std::any_of(m_windows.begin(), m_windows.end(),
                               [](const auto& entry) { return entry.second.visible; });
    deliver_run_event(ReopenEvent{visible});
}

void AppCore::os_window_event(std::string_view label_view, WindowEvent event) {
    // An owned copy, since the view may point into a window that the calls below destroy.
    std::string label(label_view);
    auto* window = find_window(label);
    if (!window) return;
    switch (event.kind) {
        case WindowEvent::Kind::CloseRequested: close_window(label); return;
        case WindowEvent::Kind::Destroyed: destroy_window(label); return;
        // The model changes before listeners are told, so one that reads the window finds the new
        // value.
        case WindowEvent::Kind::Resized: window->config.inner_size = event.size; break;
        case WindowEvent::Kind::Moved: window->position = event.position; break;
        case WindowEvent::Kind::Focused:
            // Gaining focus clears it everywhere else, so no two windows count as focused even if
            // the other's loss notice is late or never comes.
            if (event.focused)
                for (auto& [other, model] : m_windows) model.focused = false;
            window->focused = event.focused;
            break;
        case WindowEvent::Kind::ScaleFactorChanged: break;
    }
    deliver_window_event(label, event);
}

void AppCore::os_window_state(std::string_view label_view, WindowStates states) {
    std::string label(label_view);
    auto* window = find_window(label);
    if (!window || window->states == states) return;
    // Changes to other states are stored without telling listeners.
    const bool resized = window->states.maximized != states.maximized || window->states.fullscreen != states.fullscreen;
    window->states = states;
    if (!resized) return;
    // A desktop resizes the window it maximises; whether its configure notice came before or
    // after this state change, listeners see the new state with the size.
    WindowEvent event;
    event.kind = WindowEvent::Kind::Resized;
    event.size = window->config.inner_size;
    deliver_window_event(label, event);
}

void AppCore::os_frame_size(std::string_view label, Size frame) {
    // A frame size can arrive before its window is in the model. One label and size are kept for
    // that, and a newer pair replaces the older.
    if (auto* window = find_window(label)) window->frame = frame;
    else m_frame_while_creating = std::pair{std::string(label), frame};
}

void AppCore::os_page_load(std::string_view label, PageLoad load) {
    auto* webview = find_webview(label);
    if (!webview) return;
    if (load.kind == PageLoad::Kind::Started) {
        webview->url = load.url;
        // A child webview's navigation leaves its window's URL alone.
        if (!webview->child)
            if (auto* window = find_window(webview->window)) window->url = load.url;
        // A new page has none of the old page's listeners.
        m_events.forget_webview(webview->label);
    }
    // Built before any callback runs. The webview pointer is not used after this line, as a plugin
    // or hook may remove the webview.
    Webview handle_of(shared_from_this(), webview->label, webview->window);
    auto app = handle();
    for (auto& plugin : m_plugins) plugin->on_page_load(app, handle_of, load);
    // Copied, so a hook that registers another does not invalidate the loop.
    auto hooks = m_hooks.page_load;
    for (auto& hook : hooks) hook(app, handle_of, load);
}

void AppCore::os_menu_click(const MenuItem& item, std::optional<std::string> tray_id) {
    auto app = handle();
    if (item.kind() == MenuItemKind::Submenu || !item.is_enabled()) return;
    // Predefined items are dealt with entirely in this block and never reach the menu hooks.
    if (auto kind = item.predefined_kind()) {
        std::string focused;
        for (auto& [label, model] : m_windows)
            if (model.focused) focused = label;
        switch (*kind) {
            case PredefinedKind::Separator: return;
            case PredefinedKind::Quit: request_exit(std::nullopt); return;
            case PredefinedKind::Hide:
                for (auto& label : window_labels()) (void)Window(shared_from_this(), label).hide();
                return;
            case PredefinedKind::CloseWindow:
                // With no window focused, the item does nothing.
                if (!focused.empty()) close_window(focused);
                return;
            default: m_backend->predefined_action(*kind, focused); return;
        }
    }
    if (item.kind() == MenuItemKind::Check) {
        MenuItem check = item;
        check.set_checked(!item.is_checked());
    }
    MenuEvent event{item.id()};
    auto hooks = m_hooks.menu_event;
    for (auto& hook : hooks) hook(app, event);
    if (tray_id) {
        // Looked up only now, because a hook above may have removed the tray.
        auto* tray = find_tray(*tray_id);
        if (tray && tray->on_menu_event) {
            // The copy keeps the handler alive if it removes its own tray.
            auto handler = tray->on_menu_event;
            handler(app, event);
        }
    }
}

SchemeResponse AppCore::os_scheme_request(std::string_view scheme, const SchemeRequest& request) {
    auto it = m_context.schemes.find(std::string(scheme));
    // A scheme registered with an empty handler counts as unknown too.
    if (it == m_context.schemes.end() || !it->second)
        return SchemeResponse{404, {{"Content-Type", "text/plain"}}, "unknown scheme"};
    return it->second(request);
}

bool AppCore::is_app_url(std::string_view url) const {
    const std::string& base = m_context.app_url;
    if (base.empty() || url.substr(0, base.size()) != base) return false;
    if (url.size() == base.size()) return true;
    char next = url[base.size()];
    return next == '/' || next == '?' || next == '#';
}

std::string AppCore::resolve_url(std::string_view url) const {
    if (!url.empty() && url.front() == '/') return m_context.app_url + std::string(url);
    return std::string(url);
}

// ---- events ----

Result<void> AppCore::emit(std::optional<std::string> target, std::string_view name, JsonValue payload) {
    ORVIA_TRY(check_event_name(name));
    if (target && !is_valid_label(*target)) return fail("invalid event target `" + *target + "`");
    Event event{std::string(name), std::move(payload), std::move(target)};
    // Native listeners are notified on the calling thread, before the event is moved into the
    // queued task.
    m_events.notify(event);
    std::weak_ptr<AppCore> weak = weak_from_this();
    return m_main.run_or_queue([weak, event = std::move(event)] {
        auto self = weak.lock();
        if (!self) return;
        // Targets are worked out when the task runs, not at the emit, so a webview removed in
        // between resolves to null.
        auto targets = self->m_events.targets_of(event, [&self](const std::string& label) -> const std::string* {
            auto* model = self->find_webview(label);
            return model ? &model->window : nullptr;
        });
        self->m_backend->deliver_event(event, targets);
    });
}

Result<ListenerId> AppCore::listen(std::string_view name, EventListener listener) {
    return m_events.listen(name, std::move(listener));
}

void AppCore::unlisten(ListenerId id) { m_events.unlisten(id); }

void AppCore::webview_listen(const std::string& webview, std::uint64_t id, std::string event) {
    (void)m_main.run_or_queue([self = shared_from_this(), webview, id, event = std::move(event)]() mutable {
        // Checked when the task runs, as the webview may have gone since the call was made.
        if (self->find_webview(webview)) self->m_events.webview_listen(webview, id, std::move(event));
    });
}

void AppCore::webview_unlisten(const std::string& webview, std::uint64_t id) {
    (void)m_main.run_or_queue([self = shared_from_this(), webview, id] { self->m_events.webview_unlisten(webview, id); });
}

// ---- state ----

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
    std::unique_lock lock(m_state_mutex);
    // The first value of a type stays; a second is not stored and the answer is false.
    return m_state.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppCore::find_state(std::type_index type) const {
    // Readers share the lock. The returned pointer keeps the state alive even if teardown empties
    // the map right after.
    std::shared_lock lock(m_state_mutex);
    auto it = m_state.find(type);
    return it == m_state.end() ? nullptr : it->second;
}

}  // namespace orvia::shell::detail
