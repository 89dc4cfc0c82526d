/*
 * Reads single arguments of a command call by key, checking the JSON type before converting. Most
 * readers go through find(), which decides whether a key counts as present, and report failures
 * through missing() or invalid(), which put the key and the command name in the error. The
 * optional readers turn absence into an empty optional, but a value of the wrong type is still an
 * error.
 */
#include "platform/shell/command_args.hpp"

#include "platform/json/args.hpp"

namespace orvia::shell {
namespace {

// nlohmann::json may store a non-negative number as signed, for instance one built from an int, so
// the sign is tested too: 5 passes either way, -1 and 3.0 do not.
bool is_unsigned(const nlohmann::json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

Unexpected<Error> invalid(const CommandCall& call, std::string_view key, std::string_view problem) {
    return fail(json::invalid_args(key, call.name, problem));
}

Unexpected<Error> missing(const CommandCall& call, std::string_view key) {
    return fail(json::missing_args(key, call.name));
}

// With NullArgument::Absent a null looks like a missing key; otherwise it is returned and then
// fails the caller's type check as invalid. The pointer refers into call.args and lives no longer
// than that.
const nlohmann::json* find(const CommandCall& call, std::string_view key, NullArgument null = NullArgument::Absent) {
    if (!call.args.is_object()) return nullptr;
    auto found = call.args.find(std::string(key));
    if (found == call.args.end() || (found->is_null() && null == NullArgument::Absent)) return nullptr;
    return &*found;
}

}  // namespace

Result<std::string> string_arg(const CommandCall& call, std::string_view key, NullArgument null) {
    const nlohmann::json* value = find(call, key, null);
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

// Bypasses find() because null is itself a JSON value: an explicit null is returned, and only an
// absent key or non-object arguments count as missing.
Result<nlohmann::json> json_arg(const CommandCall& call, std::string_view key) {
    if (!call.args.is_object() || !call.args.contains(std::string(key))) return missing(call, key);
    return call.args.at(std::string(key));
}

Result<std::uint64_t> unsigned_arg(const CommandCall& call, std::string_view key, NullArgument null) {
    const nlohmann::json* value = find(call, key, null);
    if (!value) return missing(call, key);
    if (!is_unsigned(*value)) return invalid(call, key, "expected an unsigned integer");
    return value->get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> optional_unsigned_arg(const CommandCall& call, std::string_view key) {
    const nlohmann::json* value = find(call, key);
    if (!value) return std::optional<std::uint64_t>{};
    if (!is_unsigned(*value)) return invalid(call, key, "expected an unsigned integer");
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

Result<std::optional<std::int64_t>> optional_integer_arg(const CommandCall& call, std::string_view key) {
    const nlohmann::json* value = find(call, key);
    if (!value) return std::optional<std::int64_t>{};
    // Accepts both signed and unsigned storage; a float such as 3.0 is refused, not rounded.
    if (!value->is_number_integer()) return invalid(call, key, "expected an integer");
    return std::optional<std::int64_t>(value->get<std::int64_t>());
}

}  // namespace orvia::shell
