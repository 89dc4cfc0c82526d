/*
 * Turns the interface's event calls into calls on the application core and the AppHandle. A body
 * reads its arguments in turn and returns at the first error, so a call with a bad argument
 * changes nothing. Listeners belong to the calling webview, under the handler id the page chose.
 */
#include "platform/shell/detail/event_plugin.hpp"

#include "platform/json/args.hpp"
#include "platform/shell/command_args.hpp"
#include "platform/shell/detail/app_core.hpp"
#include "platform/shell/detail/core_of.hpp"

namespace orvia::shell::detail {

namespace {

// The event plugin counts a null id as a wrong type, not as an absent key.
Result<std::uint64_t> id_arg(const CommandCall& call, std::string_view key) {
    return unsigned_arg(call, key, NullArgument::WrongType);
}

// An absent payload is no error: the event then carries a default JsonValue.
JsonValue payload_arg(const CommandCall& call) {
    auto it = call.args.find("payload");
    return it == call.args.end() ? JsonValue() : JsonValue(*it);
}

// The answer is the page's own handler id, the value unlisten expects back as eventId.
Result<JsonValue> listen(AppHandle& app, const CommandCall& call) {
    auto event = ORVIA_TRY(string_arg(call, "event", NullArgument::WrongType));
    ORVIA_TRY(check_event_name(event));
    auto id = ORVIA_TRY(id_arg(call, "handler"));
    if (call.caller.webview.empty()) return fail("listen needs a calling webview");
    detail::core_of(app)->webview_listen(call.caller.webview, id, event);
    return JsonValue(id);
}

// The event argument is only checked to be a string; the webview and the id pick the listener to
// remove.
Result<JsonValue> unlisten(AppHandle& app, const CommandCall& call) {
    ORVIA_TRY(string_arg(call, "event", NullArgument::WrongType));
    auto id = ORVIA_TRY(id_arg(call, "eventId"));
    detail::core_of(app)->webview_unlisten(call.caller.webview, id);
    return JsonValue();
}

Result<JsonValue> emit(AppHandle& app, const CommandCall& call) {
    auto event = ORVIA_TRY(string_arg(call, "event", NullArgument::WrongType));
    ORVIA_TRY(app.emit(event, payload_arg(call)));
    return JsonValue();
}

// A failure of emit_to goes back to the page as the command's error.
Result<JsonValue> emit_to(AppHandle& app, const CommandCall& call) {
    auto event = ORVIA_TRY(string_arg(call, "event", NullArgument::WrongType));
    auto target = ORVIA_TRY(string_arg(call, "target", NullArgument::WrongType));
    ORVIA_TRY(app.emit_to(target, event, payload_arg(call)));
    return JsonValue();
}

}  // namespace

std::unique_ptr<Plugin> make_event_plugin() {
    return PluginBuilder("event")
        .commands({
            sync_command("listen", listen),
            sync_command("unlisten", unlisten),
            sync_command("emit", emit),
            sync_command("emit_to", emit_to),
        })
        .build();
}

}  // namespace orvia::shell::detail
