/*
 * Ties the saved window states to the life of the application. Setup puts one PluginState under
 * the app, and the hooks and commands fetch it from there; until that has happened the hooks do
 * nothing. A window's first page load restores it and marks it as shown. Close and exit requests
 * then take the state of shown windows into the manager's memory, and the exit event writes the
 * file. The manager reaches the windows through ShellWindows, which turns its questions into calls
 * on the app handle.
 */
#include "platform/shell/plugins/window-state/lib.hpp"

#include <fmt/format.h>
#include <set>

#include "platform/json/args.hpp"
#include "platform/shell/command_args.hpp"
#include "platform/shell/plugins/window-state/manager.hpp"

namespace orvia::shell::window_state {
namespace {

struct PluginState {
    uint32_t flags = ALL;
    std::string file_name;
    std::unique_ptr<WindowStateManager> manager;  // none without a configuration folder
    LogSink log;
    // Guards `restored` only; the manager has a lock of its own.
    std::mutex mutex;
    std::set<std::string> restored;  // windows whose first page load restored them

    // A window that never loaded a page (a backend without a display, as the headless one, shows
    // none) was never seen: what it holds is a default, not the user's window, and is not saved
    // over the user's last real state.
    bool was_shown(const std::string& label) {
        std::lock_guard lock(mutex);
        return restored.contains(label);
    }
};

// Holds nothing but the app handle, so it is built on the spot wherever the manager needs one, and
// each answer is asked of the shell anew.
class ShellWindows : public WindowAccess {
public:
    explicit ShellWindows(AppHandle app) : m_app(std::move(app)) {}

    Result<std::vector<std::string>> open_windows() const override {
        std::vector<std::string> labels;
        for (const Window& window : ORVIA_TRY(m_app.windows())) labels.push_back(window.label());
        return labels;
    }
    // All or nothing: if one query fails there is no snapshot, and the manager then leaves the
    // window's kept entry alone instead of mixing in defaults.
    std::optional<WindowSnapshot> snapshot(const std::string& label) const override {
        auto found = m_app.get_window(label);
        // Two cases end here: the lookup itself failed, or it worked and there is no such window.
        if (!found || !*found) return std::nullopt;
        const auto& window = *found;
        auto size = window->inner_size();
        auto position = window->outer_position();
        auto visible = window->is_visible();
        auto decorated = window->is_decorated();
        auto minimized = window->is_minimized();
        auto maximized = window->is_maximized();
        auto fullscreen = window->is_fullscreen();
        if (!size || !position || !visible || !decorated || !minimized || !maximized || !fullscreen) return std::nullopt;
        WindowSnapshot now;
        now.width = size->width;
        now.height = size->height;
        now.x = position->x;
        now.y = position->y;
        now.visible = *visible;
        now.decorated = *decorated;
        now.minimized = *minimized;
        now.maximized = *maximized;
        now.fullscreen = *fullscreen;
        return now;
    }
    // Stops at the first step that fails; the steps before it stay applied.
    Result<void> apply(const std::string& label, const RestorePlan& plan) override {
        auto window = ORVIA_TRY(m_app.get_window(label));
        if (!window) return fail(fmt::format("window not found: {}", label));
        if (plan.decorated) ORVIA_TRY(window->set_decorations(*plan.decorated));
        if (plan.size) ORVIA_TRY(window->set_inner_size(Size{plan.size->first, plan.size->second}));
        if (plan.position) ORVIA_TRY(window->set_position(Position{plan.position->first, plan.position->second}));
        // After the frame, so that leaving the maximised or full-screen state returns to it.
        // Asked for only when the window is not so already.
        if (plan.maximized && ORVIA_TRY(window->is_maximized()) != *plan.maximized)
            ORVIA_TRY(*plan.maximized ? window->maximize() : window->unmaximize());
        if (plan.fullscreen && ORVIA_TRY(window->is_fullscreen()) != *plan.fullscreen)
            ORVIA_TRY(window->set_fullscreen(*plan.fullscreen));
        // Last, so that a window shown by the plan already has its restored frame when it appears.
        if (plan.visible) ORVIA_TRY(*plan.visible ? window->show() : window->hide());
        return {};
    }
    // Divides by the scale factor because saved frames are in logical pixels: a 3840x2160 screen
    // at scale 2 becomes 1920x1080. If the shell cannot list the monitors the result is empty,
    // which plan_restore takes as "not known" and so keeps the position.
    std::vector<Rect> monitors() const override {
        std::vector<Rect> screens;
        auto monitors = m_app.available_monitors();
        if (!monitors) return screens;
        for (const Monitor& monitor : *monitors) {
            // A factor of zero or less would give infinite or mirrored rectangles; 1 leaves the
            // numbers as they are.
            const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1;
            screens.push_back({monitor.x / scale, monitor.y / scale, monitor.width / scale, monitor.height / scale});
        }
        return screens;
    }

private:
    AppHandle m_app;
};

// Success means that `manager` is set, so callers use it without a check of their own. The pointer
// does not own the state: it relies on the app keeping what setup handed to manage().
Result<PluginState*> plugin_state(const AppHandle& app) {
    auto state = app.try_state<PluginState>();
    if (!state) return fail("the window-state plugin is not registered");
    if (!state->manager) return fail("the configuration folder cannot be determined (no home folder)");
    return state.get();
}

Result<uint32_t> flags_arg(const CommandCall& call) {
    const uint64_t flags = ORVIA_TRY(shell::unsigned_arg(call, "flags"));
    // Checked before the narrowing below, which would otherwise turn 4294967297 into 1 and pass it
    // off as SIZE. ALL has all six bits set, so each value from 0 to 63 is a valid combination; 0
    // selects nothing.
    if (flags > ALL) return fail(json::invalid_args("flags", call.name, fmt::format("unknown state flags {}", flags)));
    return static_cast<uint32_t>(flags);
}

// A missing configuration folder is logged but does not fail the setup: the application runs on
// without saved window states.
Result<void> setup(AppHandle& app, const Options& options) {
    auto state = std::make_shared<PluginState>();
    state->flags = options.flags;
    state->file_name = options.file_name;
    state->log = options.log;
    if (auto folder = app.path().app_config_dir())
        state->manager = std::make_unique<WindowStateManager>(
            *folder / options.file_name,
            [log = options.log](const std::string& line) { log_line(log, LogLevel::warning, "window_state", line); });
    else
        log_line(options.log, LogLevel::warning, "window_state", "No configuration folder: " + folder.error().message);
    // Done with or without a manager, so that later calls report the missing folder and not an
    // unregistered plugin.
    app.manage(state);
    return {};
}

// The window can still be queried at this point. Its state goes into memory only; the file is
// written at exit.
void on_window_event(AppHandle& app, const Window& window, const WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested) return;
    auto state = plugin_state(app);
    if (state && (*state)->was_shown(window.label()))
        (*state)->manager->remember(ShellWindows(app), window.label(), (*state)->flags);
}

void on_page_load(AppHandle& app, const Webview& webview, const PageLoad& load) {
    // A webview counts only if it bears its window's label, so a further webview inside the same
    // window does not trigger a restore.
    if (load.kind != PageLoad::Kind::Started || webview.label() != webview.window_label()) return;
    auto state = plugin_state(app);
    if (!state) return;
    {
        // Released before the restore below: moving or resizing the window may deliver events that
        // call was_shown, which takes this same mutex.
        std::lock_guard lock((*state)->mutex);
        // Later page loads of the window stop here, so a reload does not undo what the user has
        // since moved or resized. The label is entered before the restore runs, so a failed
        // restore is not tried again.
        if (!(*state)->restored.insert(webview.label()).second) return;
    }
    ShellWindows windows(app);
    // With the default flags this is 63 & ~8 = 55.
    if (auto restored = (*state)->manager->restore_state(windows, webview.label(), (*state)->flags & ~VISIBLE); !restored)
        log_line((*state)->log, LogLevel::warning, "window_state",
                 fmt::format("Failed to restore window {}: {}", webview.label(), restored.error().message));
}

void on_run_event(AppHandle& app, const RunEvent& event) {
    auto state = plugin_state(app);
    if (!state) return;
    ShellWindows windows(app);
    if (std::holds_alternative<ExitRequestedEvent>(event)) {
        if (auto labels = windows.open_windows())
            for (const std::string& label : *labels)
                if ((*state)->was_shown(label)) (*state)->manager->remember(windows, label, (*state)->flags);
    } else if (std::holds_alternative<ExitEvent>(event)) {
        // The windows are gone by now: this writes what was taken before.
        if (auto saved = (*state)->manager->save_window_state(windows, (*state)->flags); !saved)
            log_line((*state)->log, LogLevel::warning, "window_state",
                     "Failed to save the window state: " + saved.error().message);
    }
}

}  // namespace

// Reads the state directly and not through plugin_state, so it answers even when there is no
// manager.
Result<std::string> filename(const AppHandle& app) {
    auto state = app.try_state<PluginState>();
    if (!state) return fail("the window-state plugin is not registered");
    return state->file_name;
}

Result<void> save_window_state(const AppHandle& app, uint32_t flags) {
    PluginState* state = ORVIA_TRY(plugin_state(app));
    return state->manager->save_window_state(ShellWindows(app), flags);
}

// Passes the flags on unmasked: unlike the page-load restore, a caller that includes VISIBLE can
// show or hide the window.
Result<void> restore_state(const AppHandle& app, const std::string& label, uint32_t flags) {
    PluginState* state = ORVIA_TRY(plugin_state(app));
    ShellWindows windows(app);
    return state->manager->restore_state(windows, label, flags);
}

std::unique_ptr<Plugin> init(Options options) {
    // The async handlers take `app` and `call` by value, so the coroutine frame holds its own
    // copies for as long as it runs. They spell out each error with co_return because a coroutine
    // cannot use a plain return.
    CommandTable commands{
        sync_command("filename",
                     [](AppHandle& app, const CommandCall&) -> Result<JsonValue> {
                         return JsonValue(ORVIA_TRY(filename(app)));
                     }),
        async_command("save_window_state",
                      [](AppHandle app, CommandCall call) -> asio::awaitable<Result<JsonValue>> {
                          auto flags = flags_arg(call);
                          if (!flags) co_return fail(flags.error());
                          auto saved = save_window_state(app, *flags);
                          if (!saved) co_return fail(saved.error());
                          co_return JsonValue(nullptr);
                      }),
        async_command("restore_state",
                      [](AppHandle app, CommandCall call) -> asio::awaitable<Result<JsonValue>> {
                          auto label = shell::string_arg(call, "label");
                          if (!label) co_return fail(label.error());
                          auto flags = flags_arg(call);
                          if (!flags) co_return fail(flags.error());
                          auto restored = restore_state(app, *label, *flags);
                          if (!restored) co_return fail(restored.error());
                          co_return JsonValue(nullptr);
                      }),
    };
    return PluginBuilder("window-state")
        .setup([options = std::move(options)](AppHandle& app) { return setup(app, options); })
        .commands(std::move(commands))
        .on_window_event(on_window_event)
        .on_page_load(on_page_load)
        .on_run_event(on_run_event)
        .build();
}

}  // namespace orvia::shell::window_state
