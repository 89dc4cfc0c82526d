#include "platform/shell/bindings.hpp"

#include "platform/shell/commands.hpp"
#include "platform/shell/core/event_plugin.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

namespace orvia::shell {

namespace {

// A JSON string literal is a TypeScript string literal.
std::string string_literal(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// A documentation comment; "*/" inside would end it early.
std::string doc_comment(std::string_view text, std::string_view indent) {
    if (text.empty()) return {};
    std::string body(text);
    for (std::size_t at = body.find("*/"); at != std::string::npos; at = body.find("*/", at)) body.replace(at, 2, "*\\/");
    return fmt::format("{}/** {} */\n", indent, body);
}

std::string property_name(std::string_view key) {
    bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'))
            plain = false;
    return plain ? std::string(key) : string_literal(key);
}

std::string object_type(const std::vector<FieldSignature>& fields, std::string_view indent) {
    if (fields.empty()) return "Record<string, never>";
    std::string out = "{\n";
    for (const auto& field : fields) {
        out += doc_comment(field.documentation, std::string(indent) + "  ");
        out += fmt::format("{}  {}{}: {};\n", indent, property_name(field.key), field.optional ? "?" : "",
                           field.type.typescript());
    }
    out += std::string(indent) + "}";
    return out;
}

}  // namespace

const PluginCatalogue& event_catalogue() { return detail::event_plugin_catalogue(); }

std::string invoke_key(const PluginCatalogue& catalogue, const CommandSignature& command) {
    if (catalogue.plugin.empty()) return command.name;
    return command_key(catalogue.plugin, command.name);
}

std::string typescript_bindings(const std::vector<PluginCatalogue>& catalogues,
                                const std::vector<std::string>& untyped_plugins) {
    std::string out =
        "// Written by the build from the plugins' command catalogues; do not edit.\n\n"
        "/** A channel the native side sends messages on while a command runs (api.js `Channel`). */\n"
        "export interface Channel<T> {\n"
        "  onmessage: (message: T) => void;\n"
        "  readonly id: number;\n"
        "  close(): void;\n"
        "}\n\n";

    // Each named type once; two plugins naming one type alike must describe it alike.
    std::map<std::string, std::string> written;
    for (const auto& catalogue : catalogues) {
        for (const auto& type : catalogue.types) {
            std::string text = doc_comment(type.documentation, "");
            if (!type.alternatives.empty()) {
                std::string alternatives;
                for (const auto& alternative : type.alternatives)
                    alternatives += (alternatives.empty() ? "" : " | ") + alternative.typescript();
                text += fmt::format("export type {} = {};\n\n", type.name, alternatives);
            } else if (type.enumeration) {
                std::string variants;
                for (const auto& variant : type.variants) variants += (variants.empty() ? "" : " | ") + string_literal(variant);
                text += fmt::format("export type {} = {};\n\n", type.name, variants.empty() ? "never" : variants);
            } else {
                text += fmt::format("export type {} = {};\n\n", type.name, object_type(type.fields, ""));
            }
            auto [at, added] = written.emplace(type.name, text);
            if (added) {
                out += text;
            } else if (at->second != text) {
                out += fmt::format("// {} of the {} plugin differs from the one above\n", type.name,
                                   catalogue.plugin.empty() ? "application" : catalogue.plugin);
            }
        }
    }

    out += "/** Every typed command: its arguments and its result. */\nexport interface Commands {\n";
    for (const auto& catalogue : catalogues) {
        for (const auto& command : catalogue.commands) {
            out += doc_comment(command.documentation, "  ");
            out += fmt::format("  {}: {{ args: {}; result: {} }};\n", string_literal(invoke_key(catalogue, command)),
                               object_type(command.arguments, "    "), command.result.typescript());
        }
    }
    out += "}\n\n";

    out += "/** Every typed event and its payload. */\nexport interface Events {\n";
    for (const auto& catalogue : catalogues) {
        for (const auto& event : catalogue.events) {
            out += doc_comment(event.documentation, "  ");
            out += fmt::format("  {}: {};\n", string_literal(event.wire_name), event.payload.typescript());
        }
    }
    out += "}\n\n";

    std::string stock;
    for (const auto& name : untyped_plugins) stock += (stock.empty() ? "" : " | ") + string_literal(name);
    out += fmt::format("/** Commands of the shell's stock plugins, not typed here. */\n"
                       "export type StockCommand = `plugin:${{{}}}|${{string}}`;\n\n",
                       stock.empty() ? "never" : stock);

    out +=
        "/** Arguments of a command: optional when it takes none that are required. */\n"
        "type ArgsOf<K extends keyof Commands> = {} extends Commands[K][\"args\"]\n"
        "  ? [args?: Commands[K][\"args\"]]\n"
        "  : [args: Commands[K][\"args\"]];\n\n"
        "/** The commands of one plugin by their own names: CommandName<\"voice\"> is \"start_recording\" | ... */\n"
        "export type CommandName<P extends string> = keyof Commands extends infer K\n"
        "  ? K extends `plugin:${P}|${infer C}` ? C : never\n"
        "  : never;\n\n"
        "export interface Invoke {\n"
        "  <K extends keyof Commands>(command: K, ...args: ArgsOf<K>): Promise<Commands[K][\"result\"]>;\n"
        "  (command: StockCommand, args?: Record<string, unknown>): Promise<any>;\n"
        "}\n\n"
        "export interface EventMessage<T> {\n"
        "  event: string;\n"
        "  id: number;\n"
        "  payload: T;\n"
        "}\n\n"
        "/** Listens to a declared event only: a name no plugin declares is refused. */\n"
        "export interface Listen {\n"
        "  <E extends keyof Events>(event: E, callback: (event: EventMessage<Events[E]>) => void): Promise<() => Promise<void>>;\n"
        "}\n";
    return out;
}

}  // namespace orvia::shell
