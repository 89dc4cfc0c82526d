/*
 * Defines the plugin's commands as plain functions on small argument records, and builds the set
 * that carries them together with the plugin's events. A call's JSON arguments are read into a
 * record, command() runs the body as a task, and the body passes the work to OrviaWindow,
 * WindowsPluginExt or the window extras. WindowsError results are turned into their display text
 * before they leave, by answer() or on_window(). Reading the title bar and changing the taskbar
 * entries are posted to the main thread; the first waits for its answer off the runtime's workers,
 * the second does not wait for one.
 */
#include "plugins/windows/commands.hpp"

#include "plugins/windows/events.hpp"
#include "plugins/windows/ext.hpp"
#include "plugins/windows/extras.hpp"
#include "plugins/windows/catalogue.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/json/args.hpp"

#include <cmath>
#include <future>
#include <optional>
#include <type_traits>

namespace orvia::windows {

namespace {

using shell::AppHandle;
using shell::CommandCall;

constexpr const char* LOG_TARGET = "windows::commands";

// Shared by the commands that need nothing but a window; the records below add one argument each.
struct WindowArgs {
    OrviaWindow window;
};
ORVIA_JSON_RECORD(WindowArgs, window)

struct ShowArgs {
    OrviaWindow window;
    // Handed on to show(), which uses it only when it has to create the window.
    std::optional<std::string> query;
};
ORVIA_JSON_RECORD(ShowArgs, window, query)

struct PathArgs {
    OrviaWindow window;
    std::string path;
};
ORVIA_JSON_RECORD(PathArgs, window, path)

struct FloatingArgs {
    OrviaWindow window;
    bool v = false;
};
ORVIA_JSON_RECORD(FloatingArgs, window, v)

struct PositionArgs {
    OrviaWindow window;
    KnownPosition pos = KnownPosition::Center;
};
ORVIA_JSON_RECORD(PositionArgs, window, pos)

struct DockArgs {
    OrviaWindow window;
    bool visible = false;
};
ORVIA_JSON_RECORD(DockArgs, window, visible)

template <class T>
using Reply = shell::asio::awaitable<Result<T>>;

// The answer of an operation: its value, or its error's display text.
template <class T>
Result<T> answer(WindowsResult<T> done) {
    // The caller gets text only, so the error's kind is lost here; code that must tell
    // MonitorNotFound from a shell failure has to do so before this call.
    if (!done) return fail(done.error().display());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(done).value();
    }
}

// Runs `operation` on the looked-up window; a window that is not open answers `absent`.
template <class T, class Operation>
Result<T> on_window(const AppHandle& app, OrviaWindow kind, Operation operation, Result<T> absent = {}) {
    // Two outcomes must be kept apart: an error means the lookup itself failed, while an empty
    // optional means the window is not open and gives `absent`.
    const auto found = kind.get(app);
    if (!found) return fail(found.error().display());
    // Refers into `found`, which therefore has to live until the operation has returned.
    const std::optional<shell::Window>& window = *found;
    if (!window) return absent;
    Result<T> done = operation(*window);
    // The operation fails with a plain shell error; passing it through shell_error gives it the
    // same display form as the errors of the lookup.
    if (!done) return fail(shell_error(done.error()).display());
    return done;
}

Result<void> window_show(AppHandle& app, ShowArgs args) {
    // The window that show() returns is dropped: the command reports success or the error text,
    // nothing about the window.
    auto shown = args.window.show(app, std::move(args.query));
    if (!shown) return fail(shown.error().display());
    return {};
}

Result<void> window_hide(AppHandle& app, WindowArgs args) { return answer(args.window.hide(app)); }

Result<void> window_destroy(AppHandle& app, WindowArgs args) { return answer(args.window.destroy(app)); }

Result<void> window_position(AppHandle& app, PositionArgs args) { return answer(args.window.position(app, args.pos)); }

Result<void> window_resize_default(AppHandle& app, WindowArgs args) {
    return answer(WindowsPluginExt(app).window_resize_default(args.window));
}

Result<bool> window_get_floating(AppHandle& app, WindowArgs args) {
    // Needs no answer(), as this method's result already has the command's own result type, unlike
    // its neighbours.
    return WindowsPluginExt(app).window_get_floating(args.window);
}

Result<void> window_set_floating(AppHandle& app, FloatingArgs args) {
    return answer(WindowsPluginExt(app).window_set_floating(args.window, args.v));
}

Result<void> window_navigate(AppHandle& app, PathArgs args) { return answer(args.window.navigate(app, args.path)); }

// The suffix keeps this body apart from the function window_emit_navigate that it calls; the
// command is registered without it.
Result<void> window_emit_navigate_command(AppHandle& app, PathArgs args) {
    return answer(window_emit_navigate(app, args.window, std::move(args.path)));
}

Result<bool> window_is_visible(AppHandle& app, WindowArgs args) { return answer(args.window.is_visible(app)); }

Result<void> window_minimize(AppHandle& app, WindowArgs args) {
    // Capturing `app` by reference is fine because on_window runs the operation before it returns;
    // a deferred operation would need its own copy.
    return on_window<void>(app, args.window, [&](const shell::Window& window) { return extras(app)->minimize(window); });
}

Result<void> window_maximize(AppHandle& app, WindowArgs args) {
    return on_window<void>(app, args.window, [&](const shell::Window& window) { return extras(app)->maximize(window); });
}

Result<void> window_unmaximize(AppHandle& app, WindowArgs args) {
    return on_window<void>(app, args.window,
                           [&](const shell::Window& window) { return extras(app)->unmaximize(window); });
}

Result<void> window_close(AppHandle& app, WindowArgs args) {
    return on_window<void>(app, args.window, [](const shell::Window& window) -> Result<void> {
        // Whatever went wrong, the request did not reach the main thread.
        if (!window.close()) return fail(shell::FAILED_TO_SEND);
        return {};
    });
}

Result<bool> window_is_maximized(AppHandle& app, WindowArgs args) {
    // The explicit false is the answer for a window that is not open, so the caller sees "not
    // maximised" instead of an error.
    return on_window<bool>(
        app, args.window, [&](const shell::Window& window) { return extras(app)->is_maximized(window); }, false);
}

using CenterY = Result<std::optional<double>>;

// The native title bar is read on the main thread; the task waits for the answer on the
// blocking pool, so its worker stays free.
Reply<std::optional<double>> window_traffic_light_center_y(AppHandle app, WindowArgs args) {
    // `app` and `args` are taken by value, so they live in the coroutine's frame and stay valid
    // across the co_await below.
    const auto found = args.window.get(app);
    if (!found) co_return fail(found.error().display());
    const std::optional<shell::Window>& window = *found;
    if (!window) co_return std::nullopt;
    // std::promise can only be moved; holding it through a shared_ptr keeps the job that captures
    // it copyable.
    auto promise = std::make_shared<std::promise<CenterY>>();
    auto answer_later = promise->get_future();
    auto bar = extras(app)->titlebar(*window);
    auto job = [bar, promise]() mutable {
        promise->set_value(titlebar::read_traffic_light_center_y(*bar));
        bar.reset();
    };
    // A job that could not be posted will set no value, so the error is answered at once instead
    // of after the full wait.
    if (auto posted = app.run_on_main_thread(std::move(job)); !posted) co_return fail(posted.error());
    // Bounded as the shell's own queries are: a loop that does not take the job up within the
    // bound gives its error (the job still runs if the loop gets to it, and its answer is dropped).
    const auto bound = app.main_thread().query_bound();
    auto wait = [answer_later = std::move(answer_later), bound]() mutable -> std::optional<CenterY> {
        try {
            // The wait blocks its thread for up to `bound`, which is why this closure goes to the
            // blocking pool and must not be called directly in the coroutine.
            if (answer_later.wait_for(bound) != std::future_status::ready)
                return CenterY(fail(shell::unanswered_query_error(bound, "traffic light centre of the main window")));
            return answer_later.get();
        } catch (const std::future_error&) {
            return std::nullopt;  // the job was dropped without running
        }
    };
    std::optional<CenterY> outcome = co_await shell::spawn_blocking(std::move(wait));
    // The answer is unwrapped in three layers: no outcome at all gives the fixed text, a Result
    // holding an error passes that error on, and an optional without a value becomes null. For
    // instance, a timeout arrives as the second layer, and a window without a centre to report as
    // the third.
    if (!outcome) co_return fail("Failed to read macOS traffic light position");
    if (!*outcome) co_return fail(outcome->error());
    const std::optional<double> y = outcome->value();
    // NaN and the infinities have no JSON number, so they are answered as null too.
    if (!y || !std::isfinite(*y)) co_return std::nullopt;
    co_return y;
}

Result<void> window_restore_state(AppHandle& app, WindowArgs args) {
    return answer(WindowsPluginExt(app).window_restore_state(args.window));
}

Result<void> window_save_state(AppHandle& app, WindowArgs) {  // valid or refused; every window is saved
    return answer(WindowsPluginExt(app).window_save_state());
}

// There is no Dock here: the accessory policy (no Dock icon) becomes no taskbar entry for
// every window, the regular one brings the entries back (the indicator never has one).
Result<void> window_set_dock_visibility(AppHandle& app, DockArgs args) {
    const bool accessory = !args.visible;
    // The job copies `app` because it may run after this body has returned. The caller learns only
    // whether the job could be posted; what happens inside it does not change the answer.
    ORVIA_TRY(app.run_on_main_thread([app, accessory] {
        auto windows = app.windows();  // in place: on the main thread
        if (!windows) return;
        for (const shell::Window& window : *windows) {
            // With visible = true the main window gets skip = false and the indicator true; with
            // visible = false both get true.
            const bool skip = accessory || window.label() == OrviaWindow(OrviaWindow::Indicator).label();
            // A window that refuses the change is logged and the loop goes on, so one failure does
            // not keep the others from being updated.
            if (auto set = extras(app)->set_skip_taskbar(window, skip); !set)
                ORVIA_WARN(LOG_TARGET, "Failed to apply the Dock visibility to window {}: {}", window.label(),
                           set.error().message);
        }
    }));
    return {};
}

// A body on its record of arguments, read by the shared reader, as its own task on the runtime.
template <class Args, class T>
shell::Command command(std::string name, std::string documentation, Result<T> (*body)(AppHandle&, Args)) {
    // `Args` and `T` are deduced from the body's signature, so a new command needs only a function
    // of this shape. The body runs to its end without suspending, on the task's own copy of `app`;
    // a body that must wait has to be a coroutine registered with shell::task instead.
    return shell::task<Args>(std::move(name), std::move(documentation), [body](AppHandle app, Args args) -> Reply<T> {
        co_return body(app, std::move(args));
    });
}

shell::CommandSet build_command_set() {
    shell::CommandSet set{std::string(PLUGIN_NAME)};
    set.add(command("window_show", "Brings the window on screen, creating it (with the query in its first address) when it is not open.", window_show));
    set.add(command("window_hide", "Hides the window.", window_hide));
    set.add(command("window_destroy", "Destroys the window.", window_destroy));
    set.add(command("window_position", "Moves the window to a known position on its monitor.", window_position));
    set.add(command("window_resize_default", "Gives the window its default size.", window_resize_default));
    set.add(command("window_get_floating", "Whether the user asked the window to float.", window_get_floating));
    set.add(command("window_set_floating", "Keeps the window above the others, or stops doing so.", window_set_floating));
    set.add(command("window_navigate", "Loads an app path (with its query) in the window.", window_navigate));
    set.add(command("window_emit_navigate", "Sends the window the event \"navigate\" with the path.", window_emit_navigate_command));
    set.add(command("window_is_visible", "Whether the window is open and visible.", window_is_visible));
    set.add(command("window_minimize", "Minimises the window.", window_minimize));
    set.add(command("window_maximize", "Maximises the window.", window_maximize));
    set.add(command("window_unmaximize", "Takes the window out of its maximised state.", window_unmaximize));
    set.add(command("window_close", "Asks the window to close.", window_close));
    set.add(command("window_is_maximized", "Whether the window is maximised.", window_is_maximized));
    // Registered directly because it is a coroutine: command() accepts only bodies that return a
    // plain Result, so the argument record is named here by hand.
    set.add(shell::task<WindowArgs>("window_traffic_light_center_y", "The vertical centre of the native title-bar buttons; null without them.", window_traffic_light_center_y));
    set.add(command("window_restore_state", "Restores the window's saved size and position.", window_restore_state));
    set.add(command("window_save_state", "Saves the state of every window.", window_save_state));
    set.add(command("window_set_dock_visibility", "Shows or hides the windows' taskbar entries.", window_set_dock_visibility));
    return set;
}

// Commands and events share one set: build_command_set fills in the commands, then the lambda adds
// the events to that same set and keeps the handles they return.
const shell::DeclaredSet<WindowEvents>& declared() {
    return shell::declared_once<WindowEvents>(build_command_set, [](shell::CommandSet& set) {
        // The initialisers are matched by position and evaluated from first to last, so their
        // order has to follow the members of WindowEvents.
        return WindowEvents{
            set.event<Navigate>(NAVIGATE_EVENT, "The path window_emit_navigate sent, to that window only."),
            set.event<WindowDestroyed>(WINDOW_DESTROYED_EVENT, "The main window or the indicator was destroyed."),
            set.event<MainWindowState>(MAIN_WINDOW_STATE_EVENT, "The main window's panels, as the interface reports them."),
            set.event<WindowStateChanged>(WINDOW_STATE_CHANGED_EVENT, "The main window's states after each resize."),
        };
    });
}

}  // namespace

// Both accessors return references into the object behind declared(), so the set and the event
// handles belong together whichever is asked for first.
const shell::CommandSet& command_set() { return declared().set; }
const WindowEvents& events() { return declared().events; }

}  // namespace orvia::windows
