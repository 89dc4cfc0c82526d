/*
 * Answers the interface's listen, unlisten, emit and emit_to calls. Each body reads its arguments
 * from the call, returns the first error it meets, and then hands over to the application core for
 * listening or to the AppHandle for emitting. Listeners are kept under the calling webview and a
 * handler id that the page picks. One command set, built on first use, feeds both the plugin's
 * table and the catalogue.
 */
#include "platform/shell/core/event_plugin.hpp"

#include "platform/json/args.hpp"
#include "platform/shell/command_args.hpp"
#include "platform/shell/command_set.hpp"
#include "platform/shell/core/app_core.hpp"
#include "platform/shell/core/core_of.hpp"

namespace orvia::shell::detail {

namespace {

// What the interface sends; the bodies below read the call themselves, with this set's own
// argument texts (a null id counts as a wrong type, not as an absent key).
struct ListenArgs {
    std::string event;
    std::optional<nlohmann::json> target;  // the interface's target; every event reaches the page
    std::uint64_t handler = 0;
};
ORVIA_JSON_RECORD(ListenArgs, event, target, handler)
struct UnlistenArgs {
    std::string event;
    // The number listen answered, which is the handler id the page sent to it.
    std::uint64_t event_id = 0;
};
ORVIA_JSON_RECORD(UnlistenArgs, event, event_id)
struct EmitArgs {
    std::string event;
    // May be absent, in step with payload_arg, which then supplies a default value.
    std::optional<nlohmann::json> payload;
};
ORVIA_JSON_RECORD(EmitArgs, event, payload)
struct EmitToArgs {
    std::string target;
    std::string event;
    std::optional<nlohmann::json> payload;
};
ORVIA_JSON_RECORD(EmitToArgs, target, event, payload)

// The event plugin counts a null id as a wrong type, not as an absent key.
Result<std::uint64_t> id_arg(const CommandCall& call, std::string_view key) {
    return unsigned_arg(call, key, NullArgument::WrongType);
}

JsonValue payload_arg(const CommandCall& call) {
    auto it = call.args.find("payload");
    return it == call.args.end() ? JsonValue() : JsonValue(*it);
}

// Nothing is recorded until the name, the id and the caller have passed. The page's handler id
// doubles as the listener id: listening with handler 7 answers 7, and unlisten with eventId 7 ends
// it.
Result<JsonValue> listen(AppHandle& app, const CommandCall& call) {
    auto event = ORVIA_TRY(string_arg(call, "event", NullArgument::WrongType));
    ORVIA_TRY(check_event_name(event));
    auto id = ORVIA_TRY(id_arg(call, "handler"));
    if (call.caller.webview.empty()) return fail("listen needs a calling webview");
    detail::core_of(app)->webview_listen(call.caller.webview, id, event);
    return JsonValue(id);
}

// The event must be a string but takes no part in the lookup: the calling webview and the id pick
// the listener.
Result<JsonValue> unlisten(AppHandle& app, const CommandCall& call) {
    ORVIA_TRY(string_arg(call, "event", NullArgument::WrongType));
    auto id = ORVIA_TRY(id_arg(call, "eventId"));
    detail::core_of(app)->webview_unlisten(call.caller.webview, id);
    return JsonValue();
}

Result<JsonValue> emit(AppHandle& app, const CommandCall& call) {
    auto event = ORVIA_TRY(string_arg(call, "event", NullArgument::WrongType));
    ORVIA_TRY(app.emit_untyped(event, payload_arg(call)));
    return JsonValue();
}

// The event is read before the target, so a call with both wrong reports the event.
Result<JsonValue> emit_to(AppHandle& app, const CommandCall& call) {
    auto event = ORVIA_TRY(string_arg(call, "event", NullArgument::WrongType));
    auto target = ORVIA_TRY(string_arg(call, "target", NullArgument::WrongType));
    ORVIA_TRY(app.emit_untyped_to(target, event, payload_arg(call)));
    return JsonValue();
}

const CommandSet& event_commands() {
    // Built once, on the first call, and kept to the end of the process, so the catalogue
    // reference handed out below stays valid.
    static const CommandSet set = [] {
        CommandSet commands("event");
        commands.add(described<ListenArgs, std::uint64_t>(sync_command("listen", listen),
                                                          "Listens to an event; answers the listener's id."));
        commands.add(described<UnlistenArgs, void>(sync_command("unlisten", unlisten), "Stops a listener."));
        commands.add(described<EmitArgs, void>(sync_command("emit", emit),
                                               "Emits an event the interface names itself to everyone."));
        commands.add(described<EmitToArgs, void>(sync_command("emit_to", emit_to),
                                                 "Emits an event the interface names itself to one target."));
        return commands;
    }();
    return set;
}

}  // namespace

const PluginCatalogue& event_plugin_catalogue() { return event_commands().catalogue(); }

std::unique_ptr<Plugin> make_event_plugin() { return PluginBuilder("event").commands(event_commands().table()).build(); }

}  // namespace orvia::shell::detail
