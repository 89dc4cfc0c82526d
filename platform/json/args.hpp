#pragma once
// Typed reading of JSON values: records, their fields, and the arguments of command calls.
//
// A record declares its fields once, by member, in declaration order:
//
//   struct CopyArgs { std::string source; std::string destination; std::optional<bool> overwrite; };
//   ORVIA_JSON_RECORD(CopyArgs, source, destination, overwrite)
//
//   Result<CopyArgs> args = read_args<CopyArgs>(payload, "copy_path");
//
// Keys are the camelCase forms of the declared snake_case names ("source_dir" is read from
// "sourceDir"); other keys are ignored. A std::optional member may be absent or null. Where a
// field needs more than the macro says (a default, an exact key), write the declaration out:
//
//   inline auto orvia_json_fields(std::type_identity<WatchArgs>) {
//       using namespace orvia::json;
//       return record<WatchArgs>("WatchArgs", field("path", &WatchArgs::path),
//                                field_or_default("debounce_ms", &WatchArgs::debounce_ms));
//   }
//
// Command arguments (read_args) are read one by one in declaration order from the argument
// object; a value that is not an object counts as an object without keys. The first bad
// argument decides the error:
//   "invalid args `{key}` for command `{command}`: {reason}"
// with the reason "command {command} missing required key {key}" for an absent key, else the
// reason of the value reader below.
//
// Values nested in an argument (and values read with read_value) follow the JSON reader's
// rules: a record is an object (unknown keys skipped, "missing field `{key}`" for the first
// absent required field in declaration order, "duplicate field `{key}`" for a known key given
// twice) or an array of exactly its fields in order; a wrong type reads
//   "invalid type: string \"x\", expected u32"
// and an integer out of range for the member's type
//   "invalid value: integer `-1`, expected u32".
// Duplicate keys can only be seen in text: parse_args and parse_value read text strictly
// (see strict.hpp) and refuse a known key given twice; duplicates of skipped keys are ignored.
//
// Supported member types: bool, std::string, integers (u8 to u64, i8 to i64, range-checked),
// float and double, std::optional, std::vector, std::map<std::string, T>, nlohmann::json (taken
// as it is), and records. Other types get a specialisation of ValueReader.

#include "platform/base/result.hpp"
#include "platform/json/strict.hpp"

#include <concepts>
#include <initializer_list>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvia::json {

// "source_dir" -> "sourceDir".
std::string camel_case(std::string_view snake_name);

// How the reader names a value in its texts: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const nlohmann::json& value);
// "invalid type: {unexpected}, expected {expected}"
Error invalid_type(const nlohmann::json& value, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
Error invalid_value(const nlohmann::json& value, std::string_view expected);

// The texts of a bad command argument, for the readers of read_args below and for the few
// commands that check an argument by hand:
//   "invalid args `{key}` for command `{command}`: {reason}"
Error invalid_args(std::string_view key, std::string_view command, std::string_view reason);
//   the same with the reason "command {command} missing required key {key}"
Error missing_args(std::string_view key, std::string_view command);

// Where the reader is in the document, so that keys given twice in the text can be told
// apart from keys given once.
class ReadContext {
public:
    ReadContext() = default;
    explicit ReadContext(const std::set<std::string>* duplicate_pointers)
        : m_duplicates(duplicate_pointers && !duplicate_pointers->empty() ? duplicate_pointers : nullptr) {}

    // Whether `key` of the object at the current position was given more than once.
    bool is_duplicate(std::string_view key) const;

    class [[nodiscard]] Scope {
    public:
        Scope(ReadContext& context, std::size_t restore) : m_context(context), m_restore(restore) {}
        ~Scope() { m_context.m_pointer.resize(m_restore); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ReadContext& m_context;
        std::size_t m_restore;
    };
    Scope enter(std::string_view key);
    Scope enter(std::size_t index);

private:
    const std::set<std::string>* m_duplicates = nullptr;
    std::string m_pointer;
};

// Reads one C++ type from JSON. Specialise for types of your own:
//   static std::string expected();                                    // "a string", "u32"
//   static Result<void> read(const nlohmann::json&, T&, ReadContext&);
template <class T, class Enable = void>
struct ValueReader;

// How a field may be absent. std::optional members are optional whatever is said here.
enum class Presence {
    Required,
    Defaulted,  // absent: the member keeps the value it was initialised with
    Omitted,    // a std::optional member left out of the written record while it is empty
};

template <class Record, class T>
struct Field {
    using value_type = T;
    std::string_view name;  // declared snake_case name
    T Record::*member;
    std::string_view exact_key;  // when set, the key on the wire instead of camelCase(name)
    Presence presence = Presence::Required;

    std::string key() const { return exact_key.empty() ? camel_case(name) : std::string(exact_key); }
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member) {
    return {name, member, {}, Presence::Required};
}
template <class Record, class T>
constexpr Field<Record, T> field_or_default(std::string_view name, T Record::*member) {
    return {name, member, {}, Presence::Defaulted};
}
// A std::optional field that a written record leaves out while it is empty (null otherwise).
template <class Record, class T>
constexpr Field<Record, T> field_omitted(std::string_view name, T Record::*member) {
    return {name, member, {}, Presence::Omitted};
}
// A field whose key is written exactly as given.
template <class Record, class T>
constexpr Field<Record, T> field_key(std::string_view key, T Record::*member, Presence presence = Presence::Required) {
    return {key, member, key, presence};
}

template <class Record, class... Fields>
struct RecordFields {
    std::string_view name;  // shown as "struct {name}" in type errors
    std::tuple<Fields...> fields;
};

template <class Record, class... Fields>
constexpr RecordFields<Record, Fields...> record(std::string_view name, Fields... fields) {
    static_assert((std::is_same_v<Fields, Field<Record, typename Fields::value_type>> && ...),
                  "every field must be a member of the record");
    return {name, std::tuple<Fields...>(fields...)};
}

// A type is a record when orvia_json_fields(std::type_identity<T>) is found for it (the macro
// below or a hand-written declaration in the type's namespace).
template <class T>
concept Described = requires { orvia_json_fields(std::type_identity<T>{}); };

// An enumeration read and written as one of its wire strings:
//
//   enum class Status { Idle, Recording };
//   inline auto orvia_json_enum(std::type_identity<Status>) {
//       return orvia::json::enumeration<Status>("Status", {{Status::Idle, "idle"}, {Status::Recording, "recording"}});
//   }
template <class E>
struct EnumValue {
    E value;
    std::string_view wire;
};
template <class E>
struct Enumeration {
    std::string_view name;
    std::vector<EnumValue<E>> values;  // in declaration order
};
template <class E>
Enumeration<E> enumeration(std::string_view name, std::initializer_list<EnumValue<E>> values) {
    return {name, std::vector<EnumValue<E>>(values)};
}
template <class T>
concept Enumerated = requires { orvia_json_enum(std::type_identity<T>{}); };

// The wire string of an enumerator.
template <Enumerated E>
std::string_view wire_name_of(E value) {
    for (const auto& entry : orvia_json_enum(std::type_identity<E>{}).values)
        if (entry.value == value) return entry.wire;
    return {};
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                  !std::same_as<T, wchar_t>;

std::string describe_integer_type(bool is_signed, std::size_t bits);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error invalid_length(std::size_t length, std::string_view expected);

// Reads one present field; Result<void> with the reader's reason on failure.
template <class Record, class T>
Result<void> read_present_field(const nlohmann::json& value, Record& out, const Field<Record, T>& field,
                                ReadContext& context) {
    T& target = out.*(field.member);
    if constexpr (is_optional_v<T>) {
        if (value.is_null()) {
            target.reset();
            return {};
        }
    }
    return ValueReader<T>::read(value, target, context);
}

template <class Record>
Result<void> read_record_object(const nlohmann::json& object, Record& out, ReadContext& context) {
    const auto description = orvia_json_fields(std::type_identity<Record>{});
    std::optional<std::string> first_missing;
    std::optional<Error> error;
    auto read_one = [&](const auto& field) {
        using T = typename std::remove_cvref_t<decltype(field)>::value_type;
        const std::string key = field.key();
        const auto found = object.find(key);
        if (found == object.end()) {
            if (!is_optional_v<T> && field.presence == Presence::Required && !first_missing) first_missing = key;
            return true;
        }
        if (context.is_duplicate(key)) {
            error = duplicate_field(key);
            return false;
        }
        auto scope = context.enter(key);
        auto read = read_present_field(*found, out, field, context);
        if (!read.ok()) error = std::move(read).error();
        return !error.has_value();
    };
    std::apply([&](const auto&... fields) { static_cast<void>((read_one(fields) && ...)); }, description.fields);
    if (error) return fail(std::move(*error));
    if (first_missing) return fail(missing_field(*first_missing));
    return {};
}

template <class Record>
Result<void> read_record_array(const nlohmann::json& array, Record& out, ReadContext& context) {
    const auto description = orvia_json_fields(std::type_identity<Record>{});
    constexpr std::size_t count = std::tuple_size_v<decltype(description.fields)>;
    if (array.size() < count)
        return fail(invalid_length(array.size(), "struct " + std::string(description.name) + " with " +
                                                     std::to_string(count) +
                                                     (count == 1 ? " element" : " elements")));
    if (array.size() > count) return fail(invalid_length(array.size(), "fewer elements in array"));
    std::optional<Error> error;
    std::size_t index = 0;
    auto read_one = [&](const auto& field) {
        auto scope = context.enter(index);
        auto read = read_present_field(array[index++], out, field, context);
        if (!read.ok()) error = std::move(read).error();
        return !error.has_value();
    };
    std::apply([&](const auto&... fields) { static_cast<void>((read_one(fields) && ...)); }, description.fields);
    if (error) return fail(std::move(*error));
    return {};
}

}  // namespace detail

template <>
struct ValueReader<bool> {
    static std::string expected() { return "a boolean"; }
    static Result<void> read(const nlohmann::json& value, bool& out, ReadContext&) {
        if (!value.is_boolean()) return fail(invalid_type(value, expected()));
        out = value.get<bool>();
        return {};
    }
};

template <>
struct ValueReader<std::string> {
    static std::string expected() { return "a string"; }
    static Result<void> read(const nlohmann::json& value, std::string& out, ReadContext&) {
        if (!value.is_string()) return fail(invalid_type(value, expected()));
        out = value.get_ref<const std::string&>();
        return {};
    }
};

template <detail::Integer T>
struct ValueReader<T> {
    static std::string expected() { return detail::describe_integer_type(std::is_signed_v<T>, sizeof(T) * 8); }
    static Result<void> read(const nlohmann::json& value, T& out, ReadContext&) {
        if (value.is_number_unsigned()) {
            const auto n = value.get<std::uint64_t>();
            if (!std::in_range<T>(n)) return fail(invalid_value(value, expected()));
            out = static_cast<T>(n);
            return {};
        }
        if (value.is_number_integer()) {
            const auto n = value.get<std::int64_t>();
            if (!std::in_range<T>(n)) return fail(invalid_value(value, expected()));
            out = static_cast<T>(n);
            return {};
        }
        return fail(invalid_type(value, expected()));
    }
};

template <std::floating_point T>
struct ValueReader<T> {
    static std::string expected() { return sizeof(T) == 4 ? "f32" : "f64"; }
    static Result<void> read(const nlohmann::json& value, T& out, ReadContext&) {
        if (!value.is_number()) return fail(invalid_type(value, expected()));
        out = value.get<T>();
        return {};
    }
};

template <>
struct ValueReader<nlohmann::json> {
    static std::string expected() { return "any valid JSON value"; }
    static Result<void> read(const nlohmann::json& value, nlohmann::json& out, ReadContext&) {
        out = value;
        return {};
    }
};

template <class T>
struct ValueReader<std::optional<T>> {
    static std::string expected() { return ValueReader<T>::expected(); }
    static Result<void> read(const nlohmann::json& value, std::optional<T>& out, ReadContext& context) {
        if (value.is_null()) {
            out.reset();
            return {};
        }
        T inner{};
        ORVIA_TRY(ValueReader<T>::read(value, inner, context));
        out = std::move(inner);
        return {};
    }
};

template <class T>
struct ValueReader<std::vector<T>> {
    static std::string expected() { return "a sequence"; }
    static Result<void> read(const nlohmann::json& value, std::vector<T>& out, ReadContext& context) {
        if (!value.is_array()) return fail(invalid_type(value, expected()));
        std::vector<T> items;
        items.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto scope = context.enter(i);
            T item{};
            ORVIA_TRY(ValueReader<T>::read(value[i], item, context));
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return {};
    }
};

// Like the reader's maps: a key given twice keeps its last value.
template <class T>
struct ValueReader<std::map<std::string, T>> {
    static std::string expected() { return "a map"; }
    static Result<void> read(const nlohmann::json& value, std::map<std::string, T>& out, ReadContext& context) {
        if (!value.is_object()) return fail(invalid_type(value, expected()));
        std::map<std::string, T> items;
        for (const auto& [key, item] : value.items()) {
            auto scope = context.enter(key);
            T read{};
            ORVIA_TRY(ValueReader<T>::read(item, read, context));
            items.emplace(key, std::move(read));
        }
        out = std::move(items);
        return {};
    }
};

template <Enumerated T>
struct ValueReader<T> {
    static std::string expected() {
        std::string text = "one of ";
        const auto description = orvia_json_enum(std::type_identity<T>{});
        for (std::size_t i = 0; i < description.values.size(); ++i) {
            if (i > 0) text += ", ";
            text += "`" + std::string(description.values[i].wire) + "`";
        }
        return text;
    }
    static Result<void> read(const nlohmann::json& value, T& out, ReadContext&) {
        if (!value.is_string()) return fail(invalid_type(value, "variant identifier"));
        const auto& text = value.get_ref<const std::string&>();
        for (const auto& entry : orvia_json_enum(std::type_identity<T>{}).values) {
            if (entry.wire == text) {
                out = entry.value;
                return {};
            }
        }
        return fail(Error{"unknown variant `" + text + "`, expected " + expected()});
    }
};

template <Described T>
struct ValueReader<T> {
    static std::string expected() {
        return "struct " + std::string(orvia_json_fields(std::type_identity<T>{}).name);
    }
    static Result<void> read(const nlohmann::json& value, T& out, ReadContext& context) {
        if (value.is_object()) return detail::read_record_object(value, out, context);
        if (value.is_array()) return detail::read_record_array(value, out, context);
        return fail(invalid_type(value, expected()));
    }
};

// Reads a value of any supported type (a record, a list, ...) from parsed JSON.
template <class T>
Result<T> read_value(const nlohmann::json& value) {
    T out{};
    ReadContext context;
    ORVIA_TRY(ValueReader<T>::read(value, out, context));
    return out;
}

// Parses text strictly and reads it; a known key given twice is an error.
template <class T>
Result<T> parse_value(std::string_view text, const StrictOptions& options = {}) {
    std::set<std::string> duplicates;
    const nlohmann::json value = ORVIA_TRY(detail::parse_collecting_duplicates(text, options, duplicates));
    T out{};
    ReadContext context(&duplicates);
    ORVIA_TRY(ValueReader<T>::read(value, out, context));
    return out;
}

namespace detail {

template <Described T>
Result<T> read_args_with(const nlohmann::json& args, std::string_view command, ReadContext& context) {
    T out{};
    const auto description = orvia_json_fields(std::type_identity<T>{});
    std::optional<Error> error;
    auto read_one = [&](const auto& field) {
        using V = typename std::remove_cvref_t<decltype(field)>::value_type;
        const std::string key = field.key();
        const auto found = args.is_object() ? args.find(key) : args.end();
        if (!args.is_object() || found == args.end()) {
            if (!is_optional_v<V> && field.presence == Presence::Required)
                error = missing_args(key, command);
            return !error.has_value();
        }
        if (context.is_duplicate(key)) {
            error = invalid_args(key, command, duplicate_field(key).message);
            return false;
        }
        auto scope = context.enter(key);
        auto read = read_present_field(*found, out, field, context);
        if (!read.ok()) error = invalid_args(key, command, read.error().message);
        return !error.has_value();
    };
    std::apply([&](const auto&... fields) { static_cast<void>((read_one(fields) && ...)); }, description.fields);
    if (error) return fail(std::move(*error));
    return out;
}

}  // namespace detail

// Reads the arguments of a command call from the parsed argument value.
template <Described T>
Result<T> read_args(const nlohmann::json& args, std::string_view command) {
    ReadContext context;
    return detail::read_args_with<T>(args, command, context);
}

// Parses the raw argument text strictly, then reads it; a declared key given twice fails with
// "invalid args `{key}` for command `{command}`: duplicate field `{key}`". Text that is not
// JSON fails with the parser's text.
template <Described T>
Result<T> parse_args(std::string_view text, std::string_view command, const StrictOptions& options = {}) {
    std::set<std::string> duplicates;
    const nlohmann::json args = ORVIA_TRY(detail::parse_collecting_duplicates(text, options, duplicates));
    ReadContext context(&duplicates);
    return detail::read_args_with<T>(args, command, context);
}

}  // namespace orvia::json

// ORVIA_JSON_RECORD(Type, member, ...): declares the fields of Type, in this order, keyed by the
// camelCase forms of the member names. Use it in Type's namespace; up to 32 members.
#define ORVIA_JSON_RECORD(Type, ...)                                                                  \
    [[maybe_unused]] inline auto orvia_json_fields(std::type_identity<Type>) {                        \
        return ::orvia::json::record<Type>(#Type, ORVIA_JSON_FIELDS_(Type, __VA_ARGS__));             \
    }

// ORVIA_JSON_RECORD_AS_DECLARED(Type, member, ...): the same, keyed by the member names as they
// stand ("os_locale"), for records whose wire keys are snake_case.
#define ORVIA_JSON_RECORD_AS_DECLARED(Type, ...)                                                      \
    [[maybe_unused]] inline auto orvia_json_fields(std::type_identity<Type>) {                        \
        return ::orvia::json::record<Type>(#Type, ORVIA_JSON_KEYS_(Type, __VA_ARGS__));               \
    }

#define ORVIA_JSON_FIELD_(Type, member) ::orvia::json::field(#member, &Type::member)
#define ORVIA_JSON_KEY_(Type, member) ::orvia::json::field_key(#member, &Type::member)
#define ORVIA_JSON_FE_1_(F, Type, m) F(Type, m)
#define ORVIA_JSON_FE_2_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_1_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_3_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_2_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_4_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_3_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_5_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_4_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_6_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_5_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_7_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_6_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_8_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_7_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_9_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_8_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_10_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_9_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_11_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_10_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_12_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_11_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_13_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_12_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_14_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_13_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_15_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_14_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_16_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_15_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_17_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_16_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_18_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_17_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_19_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_18_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_20_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_19_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_21_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_20_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_22_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_21_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_23_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_22_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_24_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_23_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_25_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_24_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_26_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_25_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_27_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_26_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_28_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_27_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_29_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_28_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_30_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_29_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_31_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_30_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FE_32_(F, Type, m, ...) F(Type, m), ORVIA_JSON_FE_31_(F, Type, __VA_ARGS__)
#define ORVIA_JSON_PICK_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, NAME, ...) NAME
#define ORVIA_JSON_EACH_(F, Type, ...) ORVIA_JSON_PICK_(__VA_ARGS__, ORVIA_JSON_FE_32_, ORVIA_JSON_FE_31_, ORVIA_JSON_FE_30_, ORVIA_JSON_FE_29_, ORVIA_JSON_FE_28_, ORVIA_JSON_FE_27_, ORVIA_JSON_FE_26_, ORVIA_JSON_FE_25_, ORVIA_JSON_FE_24_, ORVIA_JSON_FE_23_, ORVIA_JSON_FE_22_, ORVIA_JSON_FE_21_, ORVIA_JSON_FE_20_, ORVIA_JSON_FE_19_, ORVIA_JSON_FE_18_, ORVIA_JSON_FE_17_, ORVIA_JSON_FE_16_, ORVIA_JSON_FE_15_, ORVIA_JSON_FE_14_, ORVIA_JSON_FE_13_, ORVIA_JSON_FE_12_, ORVIA_JSON_FE_11_, ORVIA_JSON_FE_10_, ORVIA_JSON_FE_9_, ORVIA_JSON_FE_8_, ORVIA_JSON_FE_7_, ORVIA_JSON_FE_6_, ORVIA_JSON_FE_5_, ORVIA_JSON_FE_4_, ORVIA_JSON_FE_3_, ORVIA_JSON_FE_2_, ORVIA_JSON_FE_1_)(F, Type, __VA_ARGS__)
#define ORVIA_JSON_FIELDS_(Type, ...) ORVIA_JSON_EACH_(ORVIA_JSON_FIELD_, Type, __VA_ARGS__)
#define ORVIA_JSON_KEYS_(Type, ...) ORVIA_JSON_EACH_(ORVIA_JSON_KEY_, Type, __VA_ARGS__)
