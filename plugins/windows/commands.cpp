#include "plugins/windows/commands.hpp"

#include "plugins/windows/events.hpp"
#include "plugins/windows/ext.hpp"
#include "plugins/windows/extras.hpp"
#include "plugins/windows/lib.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/json/args.hpp"

#include <cmath>
#include <future>
#include <optional>
#include <tuple>
#include <type_traits>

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

Result<JsonValue> window_show(AppHandle& app, ShowArgs args) {
    auto shown = args.window.show(app, std::move(args.query));
    if (!shown) return fail(shown.error().display());
    return JsonValue(nullptr);
}

Result<JsonValue> window_hide(AppHandle& app, WindowArgs args) { return answer(args.window.hide(app)); }

Result<JsonValue> window_destroy(AppHandle& app, WindowArgs args) { return answer(args.window.destroy(app)); }

Result<JsonValue> window_position(AppHandle& app, PositionArgs args) {
    return answer(args.window.position(app, args.pos));
}

Result<JsonValue> window_resize_default(AppHandle& app, WindowArgs args) {
    return answer(WindowsPluginExt(app).window_resize_default(args.window));
}

Result<JsonValue> window_get_floating(AppHandle& app, WindowArgs args) {
    return JsonValue(WindowsPluginExt(app).window_get_floating(args.window));
}

Result<JsonValue> window_set_floating(AppHandle& app, FloatingArgs args) {
    return answer(WindowsPluginExt(app).window_set_floating(args.window, args.v));
}

Result<JsonValue> window_navigate(AppHandle& app, PathArgs args) {
    return answer(args.window.navigate(app, args.path));
}

Result<JsonValue> window_emit_navigate_command(AppHandle& app, PathArgs args) {
    return answer(window_emit_navigate(app, args.window, std::move(args.path)));
}

Result<JsonValue> window_is_visible(AppHandle& app, WindowArgs args) { return answer(args.window.is_visible(app)); }

Result<JsonValue> window_minimize(AppHandle& app, WindowArgs args) {
    const auto kind = args.window;
    return on_window(app, kind, [&](const shell::Window& window) { return extras(app)->minimize(window); });
}

Result<JsonValue> window_maximize(AppHandle& app, WindowArgs args) {
    const auto kind = args.window;
    return on_window(app, kind, [&](const shell::Window& window) { return extras(app)->maximize(window); });
}

Result<JsonValue> window_unmaximize(AppHandle& app, WindowArgs args) {
    const auto kind = args.window;
    return on_window(app, kind, [&](const shell::Window& window) { return extras(app)->unmaximize(window); });
}

Result<JsonValue> window_close(AppHandle& app, WindowArgs args) {
    const auto kind = args.window;
    return on_window(app, kind, [](const shell::Window& window) -> Result<void> {
        // Whatever went wrong, the request did not reach the main thread.
        if (!window.close()) return fail(shell::FAILED_TO_SEND);
        return {};
    });
}

Result<JsonValue> window_is_maximized(AppHandle& app, WindowArgs args) {
    const auto kind = args.window;
    return on_window(app, kind, [&](const shell::Window& window) { return extras(app)->is_maximized(window); }, false);
}

using CenterY = Result<std::optional<double>>;

// The native title bar is read on the main thread; the task waits for the answer on the
// blocking pool, so its worker stays free.
shell::asio::awaitable<Result<JsonValue>> window_traffic_light_center_y(AppHandle app, WindowArgs args) {
    const auto window = args.window.get(app);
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

Result<JsonValue> window_restore_state(AppHandle& app, WindowArgs args) {
    return answer(WindowsPluginExt(app).window_restore_state(args.window));
}

Result<JsonValue> window_save_state(AppHandle& app, WindowArgs) {  // valid or refused; every window is saved
    return answer(WindowsPluginExt(app).window_save_state());
}

// There is no Dock here: the accessory policy (no Dock icon) becomes no taskbar entry for
// every window, the regular one brings the entries back (the indicator never has one).
Result<JsonValue> window_set_dock_visibility(AppHandle& app, DockArgs args) {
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

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// How the interface's bindings name an argument's type.
template <class T>
std::string type_name() {
    if constexpr (std::is_same_v<T, OrviaWindow>) return "OrviaWindow";
    else if constexpr (std::is_same_v<T, KnownPosition>) return "KnownPosition";
    else if constexpr (std::is_same_v<T, bool>) return "boolean";
    else if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (is_optional<T>::value) return type_name<typename T::value_type>() + " | null";
    else static_assert(sizeof(T) == 0, "no binding name for this argument type");
}

// The arguments as the command reads them: each field of the record under its key.
template <class Args>
std::vector<std::pair<std::string, std::string>> described_args() {
    std::vector<std::pair<std::string, std::string>> args;
    std::apply([&](const auto&... fields) {
        (args.emplace_back(fields.key(), type_name<typename std::remove_cvref_t<decltype(fields)>::value_type>()), ...);
    }, orvia_json_fields(std::type_identity<Args>{}).fields);
    return args;
}

struct Command {
    shell::CommandEntry entry;
    CommandSignature signature;
};

// A body on its record of arguments, read by the shared reader, as its own task on the runtime.
template <class Args>
Command task(std::string_view name, Result<JsonValue> (*body)(AppHandle&, Args), const char* result = nullptr) {
    auto entry = shell::async_command(std::string(name), [body](AppHandle app, CommandCall call) -> shell::asio::awaitable<Result<JsonValue>> {
        auto args = args_of<Args>(call);
        if (!args) co_return fail(args.error());
        co_return body(app, std::move(args).value());
    });
    return {std::move(entry), {std::string(name), described_args<Args>(), result}};
}

// A body that waits itself (the traffic-light exchange).
template <class Args>
Command waiting_task(std::string_view name, shell::asio::awaitable<Result<JsonValue>> (*body)(AppHandle, Args),
                     const char* result) {
    auto entry = shell::async_command(std::string(name), [body](AppHandle app, CommandCall call) -> shell::asio::awaitable<Result<JsonValue>> {
        auto args = args_of<Args>(call);
        if (!args) co_return fail(args.error());
        co_return co_await body(std::move(app), std::move(args).value());
    });
    return {std::move(entry), {std::string(name), described_args<Args>(), result}};
}

// The one list of the commands, in declared order.
const std::vector<Command>& commands() {
    static const std::vector<Command> list{
        task("window_show", window_show),
        task("window_hide", window_hide),
        task("window_destroy", window_destroy),
        task("window_position", window_position),
        task("window_resize_default", window_resize_default),
        task("window_get_floating", window_get_floating, "boolean"),
        task("window_set_floating", window_set_floating),
        task("window_navigate", window_navigate),
        task("window_emit_navigate", window_emit_navigate_command),
        task("window_is_visible", window_is_visible, "boolean"),
        task("window_minimize", window_minimize),
        task("window_maximize", window_maximize),
        task("window_unmaximize", window_unmaximize),
        task("window_close", window_close),
        task("window_is_maximized", window_is_maximized, "boolean"),
        waiting_task("window_traffic_light_center_y", window_traffic_light_center_y, "number | null"),
        task("window_restore_state", window_restore_state),
        task("window_save_state", window_save_state),
        task("window_set_dock_visibility", window_set_dock_visibility),
    };
    return list;
}

}  // namespace

std::vector<CommandSignature> command_signatures() {
    std::vector<CommandSignature> signatures;
    for (const auto& command : commands()) signatures.push_back(command.signature);
    return signatures;
}

shell::CommandTable command_table() {
    shell::CommandTable table;
    for (const auto& command : commands()) table.push_back(command.entry);
    return table;
}

}  // namespace orvia::windows
