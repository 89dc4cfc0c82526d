/*
 * Holds the parts of the JSON reader that need no template: wire keys, error texts and the
 * position in the document. The readers in args.hpp describe a bad value through these functions,
 * and the argument errors wrap such a text as their reason. ReadContext keeps the position as a
 * JSON Pointer, which grows with enter() and shrinks when the returned Scope ends, and looks it up
 * among the pointers of keys given twice.
 */
#include "platform/json/args.hpp"

#include "platform/text/escape.hpp"

#include <cctype>

#include <fmt/format.h>

namespace orvia::json {

std::string camel_case(std::string_view snake_name) {
    std::string out;
    out.reserve(snake_name.size());
    bool upper_next = false;
    for (const char c : snake_name) {
        if (c == '_') {
            // Leading underscores are dropped without raising the next letter, and a run counts as
            // one: "_source__dir" gives "sourceDir".
            upper_next = !out.empty();
            continue;
        }
        // toupper is undefined for negative values, which a plain char may hold, hence the cast.
        out += upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper_next = false;
    }
    return out;
}

namespace {

// Floats read with a decimal point or an exponent, so 1.0 does not look like an integer.
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    // The `n` catches "inf" and "nan", which must not get ".0"; "1e+20" is kept by its `e`, while
    // "1" becomes "1.0".
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string describe_unexpected(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each is
    // fetched in its own type to keep the full range.
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case nlohmann::json::value_t::string: return "string " + text::quote_path(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    case nlohmann::json::value_t::discarded: break;
    }
    return "unit value";
}

Error invalid_type(const nlohmann::json& value, std::string_view expected) {
    return Error{fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected)};
}

// For a value of the right type but out of range: 300 read as a u8 gives "invalid value: integer
// `300`, expected u8".
Error invalid_value(const nlohmann::json& value, std::string_view expected) {
    return Error{fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expected)};
}

namespace {

// Escapes as JSON Pointer does, so a key "a/b" becomes "/a~1b" and cannot be mistaken for `b`
// inside `a`.
void append_pointer_token(std::string& pointer, std::string_view token) {
    pointer += '/';
    for (const char c : token) {
        if (c == '~')
            pointer += "~0";
        else if (c == '/')
            pointer += "~1";
        else
            pointer += c;
    }
}

}  // namespace

bool ReadContext::is_duplicate(std::string_view key) const {
    if (!m_duplicates) return false;
    // Works on a copy, so asking about a key leaves the current position as it was.
    std::string pointer = m_pointer;
    append_pointer_token(pointer, key);
    return m_duplicates->contains(pointer);
}

ReadContext::Scope ReadContext::enter(std::string_view key) {
    // The length is taken before the token is added; Scope cuts back to it, so scopes must end in
    // the reverse order of their making. Without duplicates to look up, the pointer stays empty
    // and the cut does nothing.
    const std::size_t restore = m_pointer.size();
    if (m_duplicates) append_pointer_token(m_pointer, key);
    return Scope(*this, restore);
}

ReadContext::Scope ReadContext::enter(std::size_t index) {
    const std::size_t restore = m_pointer.size();
    if (m_duplicates) append_pointer_token(m_pointer, std::to_string(index));
    return Scope(*this, restore);
}

namespace detail {

std::string describe_integer_type(bool is_signed, std::size_t bits) {
    return fmt::format("{}{}", is_signed ? 'i' : 'u', bits);
}

Error missing_field(std::string_view key) { return Error{fmt::format("missing field `{}`", key)}; }

Error duplicate_field(std::string_view key) { return Error{fmt::format("duplicate field `{}`", key)}; }

// Serves arrays both too short and too long for a record; the caller words what was expected.
Error invalid_length(std::size_t length, std::string_view expected) {
    return Error{fmt::format("invalid length {}, expected {}", length, expected)};
}

}  // namespace detail

Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason)};
}

Error missing_args(std::string_view key, std::string_view command) {
    // The command appears twice in the result: "invalid args `path` for command `copy`: command
    // copy missing required key path".
    return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
}

}  // namespace orvia::json
