/*
 * Takes a page's call as JSON or as text, checks it and hands it to the code that answers it. Text
 * is parsed strictly first and then follows the same path as ready JSON. The responder is made
 * before any check, so refusals travel the same way as real answers. Handlers can answer later
 * from another thread, since the responder queues the reply for the main thread.
 */
#include "platform/shell/core/app_core.hpp"

#include "platform/json/strict.hpp"
#include "platform/shell/wire_names.hpp"

// How a page's command reaches its handler: the application's own commands, or a plugin's
// "plugin:<name>|<command>" after the capability check; the answer goes back on the main thread.

namespace orvia::shell::detail {

Responder AppCore::main_thread_responder(std::string full_name, ReplySink sink) {
    std::weak_ptr<AppCore> weak = weak_from_this();
    return Responder(std::move(full_name), [weak, sink = std::move(sink)](CommandReply reply) {
        auto self = weak.lock();
        if (!self) return;
        (void)self->m_main.run_or_queue(
            [sink, reply = std::move(reply)]() mutable { sink(std::move(reply)); });
    });
}

void AppCore::os_command(std::string_view full_view, nlohmann::json args, Caller caller, ReplySink sink) {
    std::string full_name(full_view);
    Responder responder = main_thread_responder(full_name, std::move(sink));
    // A call without arguments counts as one with an empty object; an array, string or number is
    // refused.
    if (args.is_null()) args = nlohmann::json::object();
    if (!args.is_object()) {
        responder.reject("invalid args for command `" + full_name + "`: expected a JSON object");
        return;
    }
    CommandCall call;
    call.args = std::move(args);
    call.caller = std::move(caller);
    // Reads the webview from call.caller because caller was moved from just above.
    call.open_channel = channel_opener(call.caller.webview);

    if (full_name.compare(0, PLUGIN_PREFIX.size(), PLUGIN_PREFIX) != 0) {
        // The application's own commands answer only to the application's own pages.
        if (!call.caller.local) {
            responder.reject(not_allowed_text(full_name));
            return;
        }
        call.name = full_name;
        auto app = handle();
        // A false return means nobody handled the command. The not-found text is sent only while
        // the responder is still usable and unanswered, so a call that already has its reply does
        // not get a second.
        if (!m_hooks.invoke || !m_hooks.invoke(app, call, responder)) {
            if (responder && !responder.answered()) responder.reject(not_found_text(full_name));
        }
        return;
    }
    std::string_view rest = std::string_view(full_name).substr(PLUGIN_PREFIX.size());
    size_t bar = rest.find('|');
    // Both parts must be non-empty: `fs|read` gives plugin `fs` and command `read`, while `fs`,
    // `|read` and `fs|` are refused. Only the first bar splits, so `a|b|c` gives the command
    // `b|c`.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) {
        responder.reject(not_allowed_text(full_name));
        return;
    }
    call.plugin = std::string(rest.substr(0, bar));
    call.name = std::string(rest.substr(bar + 1));
    // Without a capability check, every plugin command is refused.
    if (!m_context.capability_check) {
        responder.reject(not_allowed_text(full_name));
        return;
    }
    auto allowed = m_context.capability_check(CapabilityQuery{call.plugin, call.name, call.caller.window,
                                                              call.caller.webview, call.caller.url,
                                                              call.caller.local});
    if (!allowed) {
        responder.reject(allowed.error().message);
        return;
    }
    Plugin* target = nullptr;
    if (call.plugin == m_event_plugin->name()) target = m_event_plugin.get();
    // The loop does not stop at a match, so the last plugin with the name gets the call, ahead of
    // the event plugin.
    for (auto& plugin : m_plugins)
        if (plugin->name() == call.plugin) target = plugin.get();
    // Copied before the call, so the not-found text does not depend on what the plugin does with
    // `call`.
    std::string name = call.name;
    auto app = handle();
    if (!target || !target->invoke(app, call, responder)) {
        if (responder && !responder.answered()) responder.reject(not_found_text(name));
    }
}

void AppCore::os_command_text(std::string_view full_name, std::string_view args_text, Caller caller,
                              ReplySink sink) {
    auto args = json::parse_strict(args_text);
    if (!args) {
        // Answered through a responder like every other call, so it reaches the page the same way.
        Responder responder = main_thread_responder(std::string(full_name), std::move(sink));
        responder.reject("invalid args for command `" + std::string(full_name) + "`: " + args.error().message);
        return;
    }
    os_command(full_name, std::move(args).value(), std::move(caller), std::move(sink));
}

}  // namespace orvia::shell::detail
