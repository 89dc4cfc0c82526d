#pragma once
// The typed catalogue of a plugin: its commands (name, how they run, arguments in declaration
// order, result, documentation), the named record and enumeration types they take, return and
// emit, and its events. Nothing of it is written at run time; the build writes the interface's
// TypeScript bindings from every plugin's catalogue (the orvia_bindings program,
// src/bindings_main.cpp, with platform/shell/bindings.cpp).
//
// Types are described from the C++ types themselves (TypeOf below), so a catalogue cannot
// disagree with what the argument reader reads or the writer writes:
//   std::string -> string, bool -> bool, std::uint32_t -> u32, std::optional<T> -> T | null,
//   std::vector<T> -> T[], std::map<std::string, T> -> Record<string, T>, a record or an
//   enumeration -> its name (and an entry in the catalogue's types), Channel<T> -> Channel<T>.

#include "platform/json/args.hpp"
#include "platform/shell/ipc_channel.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvia::shell {

struct TypeRef {
    enum class Kind { Null, Bool, String, Integer, Float, Json, List, Map, Optional, Named, Channel };
    Kind kind = Kind::Null;
    std::string name;            // Integer and Float: "u32", "f64"; Named: the type's name
    std::vector<TypeRef> inner;  // List, Map, Optional, Channel: the element type

    // The catalogue's spelling ("u32", "string[]", "string | null", "Record<string, u64>").
    std::string spelling() const;
    // The TypeScript spelling ("number", "string[]", "string | null", "Record<string, number>").
    std::string typescript() const;
    bool operator==(const TypeRef&) const = default;
};

struct FieldSignature {
    std::string name;  // declared name
    std::string key;   // the key on the wire
    TypeRef type;
    bool optional = false;  // may be absent (std::optional members, defaulted fields)
    std::string documentation;
    bool operator==(const FieldSignature&) const = default;
};

// A record (fields), an enumeration (variants) or an untagged union (alternatives).
struct NamedType {
    std::string name;
    std::vector<FieldSignature> fields;
    std::vector<std::string> variants;  // enumerations: the wire strings in order
    bool enumeration = false;
    std::string documentation;
    std::vector<TypeRef> alternatives;  // unions: a value is one of these, untagged
};

using ArgumentSignature = FieldSignature;

struct CommandSignature {
    std::string name;
    bool asynchronous = true;
    std::vector<ArgumentSignature> arguments;  // in declaration order
    TypeRef result;                            // Null: the command answers null
    std::string documentation;                 // empty: none
};

struct EventSignature {
    std::string name;       // as declared ("watched-path-changed")
    std::string wire_name;  // as emitted ("plugin:misc:watched-path-changed")
    TypeRef payload;
    std::string documentation;
};

struct PluginCatalogue {
    std::string plugin;  // command set; empty for the application's own commands
    std::vector<CommandSignature> commands;  // in table order
    std::vector<NamedType> types;            // in order of first mention
    std::vector<EventSignature> events;

    const CommandSignature* command(std::string_view name) const;
    const NamedType* type(std::string_view name) const;
};

// Documentation of a record or enumeration: found by argument-dependent lookup beside the type.
//   inline shell::TypeDocs orvia_type_docs(std::type_identity<AppInfo>) {
//       return {"What the application reports of itself.", {{"os_locale", "The system language region."}}};
//   }
struct TypeDocs {
    std::string documentation;
    std::map<std::string, std::string> fields;  // declared field name -> documentation
};

// A channel argument whose messages are T: read as a ChannelRef, described as Channel<T>.
template <class T>
struct Channel {
    ChannelRef ref;
    bool operator==(const Channel&) const = default;
};

// Gathers the named types met while describing.
class TypeCollector {
public:
    bool contains(std::string_view name) const;
    void add(NamedType type);
    std::vector<NamedType> take() { return std::move(m_types); }

private:
    std::vector<NamedType> m_types;
};

template <class T, class Enable = void>
struct TypeOf;

template <class T>
TypeRef describe_type(TypeCollector& types) {
    return TypeOf<T>::describe(types);
}

template <>
struct TypeOf<void> {
    static TypeRef describe(TypeCollector&) { return {TypeRef::Kind::Null, "", {}}; }
};
template <>
struct TypeOf<std::nullptr_t> {
    static TypeRef describe(TypeCollector&) { return {TypeRef::Kind::Null, "", {}}; }
};
template <>
struct TypeOf<bool> {
    static TypeRef describe(TypeCollector&) { return {TypeRef::Kind::Bool, "", {}}; }
};
template <>
struct TypeOf<std::string> {
    static TypeRef describe(TypeCollector&) { return {TypeRef::Kind::String, "", {}}; }
};
template <json::detail::Integer T>
struct TypeOf<T> {
    static TypeRef describe(TypeCollector&) {
        const char* prefix = std::is_signed_v<T> ? "i" : "u";
        return {TypeRef::Kind::Integer, prefix + std::to_string(sizeof(T) * 8), {}};
    }
};
template <std::floating_point T>
struct TypeOf<T> {
    static TypeRef describe(TypeCollector&) { return {TypeRef::Kind::Float, sizeof(T) == 4 ? "f32" : "f64", {}}; }
};
template <>
struct TypeOf<nlohmann::json> {
    static TypeRef describe(TypeCollector&) { return {TypeRef::Kind::Json, "", {}}; }
};
template <>
struct TypeOf<nlohmann::ordered_json> {
    static TypeRef describe(TypeCollector&) { return {TypeRef::Kind::Json, "", {}}; }
};
template <class T>
struct TypeOf<std::optional<T>> {
    static TypeRef describe(TypeCollector& types) { return {TypeRef::Kind::Optional, "", {describe_type<T>(types)}}; }
};
template <class T>
struct TypeOf<std::vector<T>> {
    static TypeRef describe(TypeCollector& types) { return {TypeRef::Kind::List, "", {describe_type<T>(types)}}; }
};
template <class T>
struct TypeOf<std::map<std::string, T>> {
    static TypeRef describe(TypeCollector& types) { return {TypeRef::Kind::Map, "", {describe_type<T>(types)}}; }
};
template <class T>
struct TypeOf<Channel<T>> {
    static TypeRef describe(TypeCollector& types) { return {TypeRef::Kind::Channel, "", {describe_type<T>(types)}}; }
};

namespace detail {

template <class T>
concept HasTypeDocs = requires { orvia_type_docs(std::type_identity<T>{}); };

template <class T>
TypeDocs docs_of() {
    if constexpr (HasTypeDocs<T>) {
        return orvia_type_docs(std::type_identity<T>{});
    } else {
        return {};
    }
}

// The fields of a record, as arguments or as a named type's fields.
template <class Record>
std::vector<FieldSignature> fields_of(TypeCollector& types, const TypeDocs& docs = {}) {
    std::vector<FieldSignature> fields;
    std::apply(
        [&](const auto&... each) {
            [[maybe_unused]] auto one = [&](const auto& field) {
                using V = typename std::remove_cvref_t<decltype(field)>::value_type;
                FieldSignature signature;
                signature.name = std::string(field.name);
                signature.key = field.key();
                signature.optional = json::detail::is_optional_v<V> || field.presence != json::Presence::Required;
                if constexpr (json::detail::is_optional_v<V>) {
                    // An optional argument is marked optional; its type is the inner one.
                    signature.type = describe_type<typename V::value_type>(types);
                    if (field.presence != json::Presence::Omitted) signature.type = {TypeRef::Kind::Optional, "", {signature.type}};
                } else {
                    signature.type = describe_type<V>(types);
                }
                if (auto found = docs.fields.find(signature.name); found != docs.fields.end())
                    signature.documentation = found->second;
                fields.push_back(std::move(signature));
            };
            (one(each), ...);
        },
        orvia_json_fields(std::type_identity<Record>{}).fields);
    return fields;
}

}  // namespace detail

// A named untagged union of the given types (for a std::variant written bare):
//   template <> struct TypeOf<ParamValue> {
//       static TypeRef describe(TypeCollector& types) {
//           return describe_union<std::string, double, bool>(types, "ParamValue", "A text, a number or a flag.");
//       }
//   };
template <class... Alternatives>
TypeRef describe_union(TypeCollector& types, std::string name, std::string documentation) {
    if (!types.contains(name)) {
        NamedType type;
        type.name = name;
        type.documentation = std::move(documentation);
        (type.alternatives.push_back(describe_type<Alternatives>(types)), ...);
        types.add(std::move(type));
    }
    return {TypeRef::Kind::Named, std::move(name), {}};
}

template <json::Described T>
struct TypeOf<T> {
    static TypeRef describe(TypeCollector& types) {
        const std::string name(orvia_json_fields(std::type_identity<T>{}).name);
        if (!types.contains(name)) {
            NamedType type;
            type.name = name;
            const TypeDocs docs = detail::docs_of<T>();
            type.documentation = docs.documentation;
            types.add(NamedType{name, {}, {}, false, {}});  // a placeholder, so a record naming itself ends
            type.fields = detail::fields_of<T>(types, docs);
            types.add(std::move(type));
        }
        return {TypeRef::Kind::Named, name, {}};
    }
};

template <json::Enumerated T>
struct TypeOf<T> {
    static TypeRef describe(TypeCollector& types) {
        const auto description = orvia_json_enum(std::type_identity<T>{});
        const std::string name(description.name);
        if (!types.contains(name)) {
            NamedType type;
            type.name = name;
            type.enumeration = true;
            type.documentation = detail::docs_of<T>().documentation;
            for (const auto& value : description.values) type.variants.emplace_back(value.wire);
            types.add(std::move(type));
        }
        return {TypeRef::Kind::Named, name, {}};
    }
};

}  // namespace orvia::shell

namespace orvia::json {

template <class T>
struct ValueReader<shell::Channel<T>> {
    static std::string expected() { return ValueReader<shell::ChannelRef>::expected(); }
    static Result<void> read(const nlohmann::json& value, shell::Channel<T>& out, ReadContext& context) {
        return ValueReader<shell::ChannelRef>::read(value, out.ref, context);
    }
};

}  // namespace orvia::json
