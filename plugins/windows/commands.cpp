#include "plugins/windows/commands.hpp"

#include "plugins/windows/events.hpp"
#include "plugins/windows/ext.hpp"
#include "plugins/windows/extras.hpp"
#include "plugins/windows/lib.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/json/args.hpp"

#include <cmath>
#include <future>

namespace orvia::windows {

namespace {

using shell::AppHandle;
using shell::CommandCall;
using shell::JsonValue;

constexpr const char* LOG_TARGET = "windows::commands";

struct WindowArgs {
    OrviaWindow window;
};
ORVIA_JSON_RECORD(WindowArgs, window)

struct ShowArgs {
    OrviaWindow window;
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
Result<T> args_of(const CommandCall& call) {
    return json::read_args<T>(call.args, call.name);
}

// The answer of an operation: its value as JSON, or its error's display text.
Result<JsonValue> answer(const WindowsResult<void>& done) {
    if (!done) return fail(done.error().display());
    return JsonValue(nullptr);
}
Result<JsonValue> answer(const WindowsResult<bool>& done) {
    if (!done) return fail(done.error().display());
    return JsonValue(*done);
}

// Runs `operation` on the looked-up window; a window that is not open answers `absent`.
template <class Operation>
Result<JsonValue> on_window(const AppHandle& app, OrviaWindow kind, Operation operation, JsonValue absent = nullptr) {
    const auto window = kind.get(app);
    if (!window) return absent;
    auto done = operation(*window);
    if (!done) return fail(shell_error(done.error()).display());
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(done)>, Result<void>>) {
        return JsonValue(nullptr);
    } else {
        return JsonValue(*done);
    }
}

Result<JsonValue> window_show(AppHandle& app, const CommandCall& call) {
    ShowArgs args = ORVIA_TRY(args_of<ShowArgs>(call));
    auto shown = args.window.show(app, std::move(args.query));
    if (!shown) return fail(shown.error().display());
    return JsonValue(nullptr);
}

Result<JsonValue> window_hide(AppHandle& app, const CommandCall& call) {
    return answer(ORVIA_TRY(args_of<WindowArgs>(call)).window.hide(app));
}

Result<JsonValue> window_destroy(AppHandle& app, const CommandCall& call) {
    return answer(ORVIA_TRY(args_of<WindowArgs>(call)).window.destroy(app));
}

Result<JsonValue> window_position(AppHandle& app, const CommandCall& call) {
    const PositionArgs args = ORVIA_TRY(args_of<PositionArgs>(call));
    return answer(args.window.position(app, args.pos));
}

Result<JsonValue> window_resize_default(AppHandle& app, const CommandCall& call) {
    return answer(WindowsPluginExt(app).window_resize_default(ORVIA_TRY(args_of<WindowArgs>(call)).window));
}

Result<JsonValue> window_get_floating(AppHandle& app, const CommandCall& call) {
    return JsonValue(WindowsPluginExt(app).window_get_floating(ORVIA_TRY(args_of<WindowArgs>(call)).window));
}

Result<JsonValue> window_set_floating(AppHandle& app, const CommandCall& call) {
    const FloatingArgs args = ORVIA_TRY(args_of<FloatingArgs>(call));
    return answer(WindowsPluginExt(app).window_set_floating(args.window, args.v));
}

Result<JsonValue> window_navigate(AppHandle& app, const CommandCall& call) {
    const PathArgs args = ORVIA_TRY(args_of<PathArgs>(call));
    return answer(args.window.navigate(app, args.path));
}

Result<JsonValue> window_emit_navigate_command(AppHandle& app, const CommandCall& call) {
    PathArgs args = ORVIA_TRY(args_of<PathArgs>(call));
    return answer(window_emit_navigate(app, args.window, std::move(args.path)));
}

Result<JsonValue> window_is_visible(AppHandle& app, const CommandCall& call) {
    return answer(ORVIA_TRY(args_of<WindowArgs>(call)).window.is_visible(app));
}

Result<JsonValue> window_minimize(AppHandle& app, const CommandCall& call) {
    const auto kind = ORVIA_TRY(args_of<WindowArgs>(call)).window;
    return on_window(app, kind, [&](const shell::Window& window) { return extras(app)->minimize(window); });
}

Result<JsonValue> window_maximize(AppHandle& app, const CommandCall& call) {
    const auto kind = ORVIA_TRY(args_of<WindowArgs>(call)).window;
    return on_window(app, kind, [&](const shell::Window& window) { return extras(app)->maximize(window); });
}

Result<JsonValue> window_unmaximize(AppHandle& app, const CommandCall& call) {
    const auto kind = ORVIA_TRY(args_of<WindowArgs>(call)).window;
    return on_window(app, kind, [&](const shell::Window& window) { return extras(app)->unmaximize(window); });
}

Result<JsonValue> window_close(AppHandle& app, const CommandCall& call) {
    const auto kind = ORVIA_TRY(args_of<WindowArgs>(call)).window;
    return on_window(app, kind, [](const shell::Window& window) -> Result<void> {
        // Whatever went wrong, the request did not reach the main thread.
        if (!window.close()) return fail(shell::FAILED_TO_SEND);
        return {};
    });
}

Result<JsonValue> window_is_maximized(AppHandle& app, const CommandCall& call) {
    const auto kind = ORVIA_TRY(args_of<WindowArgs>(call)).window;
    return on_window(app, kind, [&](const shell::Window& window) { return extras(app)->is_maximized(window); }, false);
}

using CenterY = Result<std::optional<double>>;

// The native title bar is read on the main thread; the task waits for the answer on the
// blocking pool, so its worker stays free.
shell::asio::awaitable<Result<JsonValue>> window_traffic_light_center_y(AppHandle app, CommandCall call) {
    auto args = args_of<WindowArgs>(call);
    if (!args) co_return fail(args.error());
    const auto window = args->window.get(app);
    if (!window) co_return JsonValue(nullptr);
    auto promise = std::make_shared<std::promise<CenterY>>();
    auto answer_later = promise->get_future();
    auto bar = extras(app)->titlebar(*window);
    auto job = [bar, promise]() mutable {
        promise->set_value(titlebar::read_traffic_light_center_y(*bar));
        bar.reset();
    };
    if (auto posted = app.run_on_main_thread(std::move(job)); !posted) co_return fail(posted.error());
    auto wait = [answer_later = std::move(answer_later)]() mutable -> std::optional<CenterY> {
        try {
            return answer_later.get();
        } catch (const std::future_error&) {
            return std::nullopt;  // the job was dropped without running
        }
    };
    std::optional<CenterY> outcome = co_await shell::spawn_blocking(std::move(wait));
    if (!outcome) co_return fail("Failed to read macOS traffic light position");
    if (!*outcome) co_return fail(outcome->error());
    const std::optional<double> y = outcome->value();
    if (!y || !std::isfinite(*y)) co_return JsonValue(nullptr);
    co_return JsonValue(*y);
}

Result<JsonValue> window_restore_state(AppHandle& app, const CommandCall& call) {
    return answer(WindowsPluginExt(app).window_restore_state(ORVIA_TRY(args_of<WindowArgs>(call)).window));
}

Result<JsonValue> window_save_state(AppHandle& app, const CommandCall& call) {
    ORVIA_TRY(args_of<WindowArgs>(call));  // must be valid; every window is saved
    return answer(WindowsPluginExt(app).window_save_state());
}

// There is no Dock here: the accessory policy (no Dock icon) becomes no taskbar entry for
// every window, the regular one brings the entries back (the indicator never has one).
Result<JsonValue> window_set_dock_visibility(AppHandle& app, const CommandCall& call) {
    const DockArgs args = ORVIA_TRY(args_of<DockArgs>(call));
    const bool accessory = !args.visible;
    ORVIA_TRY(app.run_on_main_thread([app, accessory] {
        for (const shell::Window& window : app.windows()) {
            const bool skip = accessory || window.label() == OrviaWindow(OrviaWindow::Indicator).label();
            if (auto set = extras(app)->set_skip_taskbar(window, skip); !set)
                ORVIA_WARN(LOG_TARGET, "Failed to apply the Dock visibility to window {}: {}", window.label(),
                           set.error().message);
        }
    }));
    return JsonValue(nullptr);
}

// Every body but the traffic-light exchange is plain: it runs as its own task.
shell::CommandEntry task(std::string_view name, Result<JsonValue> (*body)(AppHandle&, const CommandCall&)) {
    return shell::async_command(std::string(name), [body](AppHandle app, CommandCall call) -> shell::asio::awaitable<Result<JsonValue>> {
        co_return body(app, call);
    });
}

}  // namespace

const std::vector<CommandSignature>& command_signatures() {
    static const std::vector<CommandSignature> signatures{
        {"window_show", {{"window", "OrviaWindow"}, {"query", "string | null"}}},
        {"window_hide", {{"window", "OrviaWindow"}}},
        {"window_destroy", {{"window", "OrviaWindow"}}},
        {"window_position", {{"window", "OrviaWindow"}, {"pos", "KnownPosition"}}},
        {"window_resize_default", {{"window", "OrviaWindow"}}},
        {"window_get_floating", {{"window", "OrviaWindow"}}, "boolean"},
        {"window_set_floating", {{"window", "OrviaWindow"}, {"v", "boolean"}}},
        {"window_navigate", {{"window", "OrviaWindow"}, {"path", "string"}}},
        {"window_emit_navigate", {{"window", "OrviaWindow"}, {"path", "string"}}},
        {"window_is_visible", {{"window", "OrviaWindow"}}, "boolean"},
        {"window_minimize", {{"window", "OrviaWindow"}}},
        {"window_maximize", {{"window", "OrviaWindow"}}},
        {"window_unmaximize", {{"window", "OrviaWindow"}}},
        {"window_close", {{"window", "OrviaWindow"}}},
        {"window_is_maximized", {{"window", "OrviaWindow"}}, "boolean"},
        {"window_traffic_light_center_y", {{"window", "OrviaWindow"}}, "number | null"},
        {"window_restore_state", {{"window", "OrviaWindow"}}},
        {"window_save_state", {{"window", "OrviaWindow"}}},
        // Described under the key the command reads, so that generated clients send it.
        {"window_set_dock_visibility", {{"window", "OrviaWindow"}, {"visible", "boolean"}}},
    };
    return signatures;
}

shell::CommandTable command_table() {
    return {
        task("window_show", window_show),
        task("window_hide", window_hide),
        task("window_destroy", window_destroy),
        task("window_position", window_position),
        task("window_resize_default", window_resize_default),
        task("window_get_floating", window_get_floating),
        task("window_set_floating", window_set_floating),
        task("window_navigate", window_navigate),
        task("window_emit_navigate", window_emit_navigate_command),
        task("window_is_visible", window_is_visible),
        task("window_minimize", window_minimize),
        task("window_maximize", window_maximize),
        task("window_unmaximize", window_unmaximize),
        task("window_close", window_close),
        task("window_is_maximized", window_is_maximized),
        shell::async_command("window_traffic_light_center_y", window_traffic_light_center_y),
        task("window_restore_state", window_restore_state),
        task("window_save_state", window_save_state),
        task("window_set_dock_visibility", window_set_dock_visibility),
    };
}

}  // namespace orvia::windows
