/*
 * Turns described types into text in two notations and keeps and finds the named entries of a
 * catalogue. spelling() and typescript() each recurse from the outer kind into its element type
 * and build the text on the way back. TypeCollector holds one entry per name in a plain vector, so
 * the order of first mention survives until take().
 */
#include "platform/shell/catalogue.hpp"

#include <algorithm>

namespace orvia::shell {

namespace {

std::string list_element(const TypeRef& inner, std::string spelled) {
    // "(string | null)[]": a union needs its parentheses before the brackets.
    if (inner.kind == TypeRef::Kind::Optional) return "(" + spelled + ")[]";
    return spelled + "[]";
}

}  // namespace

std::string TypeRef::spelling() const {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::String: return "string";
        case Kind::Integer:
        case Kind::Float:
        case Kind::Named: return name;
        case Kind::Json: return "json";
        // For a list of optional u32 the inner call gives "u32 | null" and the result is "(u32 |
        // null)[]". at(0) throws std::out_of_range if the element type was left out.
        case Kind::List: return list_element(inner.at(0), inner.at(0).spelling());
        case Kind::Map: return "Record<string, " + inner.at(0).spelling() + ">";
        case Kind::Optional: return inner.at(0).spelling() + " | null";
        case Kind::Channel: return "Channel<" + inner.at(0).spelling() + ">";
    }
    return "null";
}

std::string TypeRef::typescript() const {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return "boolean";
        case Kind::String: return "string";
        case Kind::Integer:
        case Kind::Float: return "number";
        case Kind::Named: return name;
        case Kind::Json: return "unknown";
        case Kind::List: return list_element(inner.at(0), inner.at(0).typescript());
        case Kind::Map: return "Record<string, " + inner.at(0).typescript() + ">";
        case Kind::Optional: return inner.at(0).typescript() + " | null";
        case Kind::Channel: return "Channel<" + inner.at(0).typescript() + ">";
    }
    return "null";
}

// The pointer refers into `commands` and dangles once that vector reallocates.
const CommandSignature* PluginCatalogue::command(std::string_view name) const {
    for (const auto& signature : commands)
        if (signature.name == name) return &signature;
    return nullptr;
}

const NamedType* PluginCatalogue::type(std::string_view name) const {
    for (const auto& named : types)
        if (named.name == name) return &named;
    return nullptr;
}

bool TypeCollector::contains(std::string_view name) const {
    return std::any_of(m_types.begin(), m_types.end(), [name](const NamedType& type) { return type.name == name; });
}

// Replaces in place, so a record's placeholder keeps its position: describing A with a field of
// type B yields A, B although B is completed first.
void TypeCollector::add(NamedType type) {
    for (auto& known : m_types) {
        if (known.name == type.name) {
            known = std::move(type);
            return;
        }
    }
    m_types.push_back(std::move(type));
}

}  // namespace orvia::shell
