/*
 * Takes typed values out of a command's JSON arguments. Most readers go through find, which treats
 * an absent key and a null alike, then check the JSON type before converting, so get is not called
 * on a wrong type. A required reader answers absence with an error, an optional one with an empty
 * optional. A value of the wrong type is an error for both.
 */
#include "platform/shell/plugins/support/command_args.hpp"

#include "platform/json/args.hpp"

#include <fmt/format.h>

namespace orvia::shell::stock {
namespace {

// Numbers written by a program arrive signed, parsed ones unsigned: both count when not negative.
bool is_unsigned(const nlohmann::json& value) {
    // An unsigned value passes on the first test, so one above the int64_t range never reaches the
    // signed conversion. A signed 5 passes on the second test, -1 fails both, and 2.0 is a float
    // and fails both.
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

Unexpected<Error> invalid(const CommandCall& call, std::string_view key, std::string_view problem) {
    return fail(json::invalid_args(key, call.name, problem));
}

Unexpected<Error> missing(const CommandCall& call, std::string_view key) {
    return fail(json::missing_args(key, call.name));
}

// Returns a pointer into call.args, valid only as long as the call is neither changed nor
// destroyed. Arguments that are no object hold no keys, so a required key is then reported as
// missing.
const nlohmann::json* find(const CommandCall& call, std::string_view key) {
    if (!call.args.is_object()) return nullptr;
    auto found = call.args.find(std::string(key));
    if (found == call.args.end() || found->is_null()) return nullptr;
    return &*found;
}

}  // namespace

Result<std::string> string_arg(const CommandCall& call, std::string_view key) {
    const nlohmann::json* value = find(call, key);
    if (!value) return missing(call, key);
    if (!value->is_string()) return invalid(call, key, "expected a string");
    return value->get<std::string>();
}

Result<std::optional<std::string>> optional_string_arg(const CommandCall& call, std::string_view key) {
    const nlohmann::json* value = find(call, key);
    if (!value) return std::optional<std::string>{};
    if (!value->is_string()) return invalid(call, key, "expected a string");
    return std::optional<std::string>(value->get<std::string>());
}

Result<nlohmann::json> json_arg(const CommandCall& call, std::string_view key) {
    // Does not use find, because null is a legitimate JSON value here: {"value": null} yields
    // null, and only an absent key is missing.
    if (!call.args.is_object() || !call.args.contains(std::string(key)))
        return missing(call, key);
    return call.args.at(std::string(key));
}

Result<uint64_t> unsigned_arg(const CommandCall& call, std::string_view key) {
    const nlohmann::json* value = find(call, key);
    if (!value) return missing(call, key);
    if (!is_unsigned(*value)) return invalid(call, key, "expected an unsigned integer");
    return value->get<uint64_t>();
}

Result<std::optional<uint64_t>> optional_unsigned_arg(const CommandCall& call, std::string_view key) {
    const nlohmann::json* value = find(call, key);
    if (!value) return std::optional<uint64_t>{};
    // Optional covers absence only: -1 or "5" is refused, not taken as left out.
    if (!is_unsigned(*value)) return invalid(call, key, "expected an unsigned integer");
    return std::optional<uint64_t>(value->get<uint64_t>());
}

Result<std::optional<int64_t>> optional_integer_arg(const CommandCall& call, std::string_view key) {
    const nlohmann::json* value = find(call, key);
    if (!value) return std::optional<int64_t>{};
    // True for signed and unsigned integers alike, so a parsed 5 and a -5 both pass, while 5.0
    // does not.
    if (!value->is_number_integer()) return invalid(call, key, "expected an integer");
    return std::optional<int64_t>(value->get<int64_t>());
}

std::string unsupported_text(std::string_view plugin, std::string_view command) {
    return fmt::format("{}|{} is not supported on this platform", plugin, command);
}

CommandEntry unsupported_command(std::string plugin, std::string command) {
    // Built before the next line moves `command` away.
    std::string text = unsupported_text(plugin, command);
    // The handler runs after this function has returned, so it holds its own copy of the text.
    return sync_command(std::move(command), [text](AppHandle&, const CommandCall&) -> Result<JsonValue> {
        return fail(text);
    });
}

}  // namespace orvia::shell::stock
