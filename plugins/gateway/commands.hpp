#pragma once
// The "gateway" command set: six asynchronous commands, each a thin body around one operation of
// the manager or the workspace module. A failed operation answers with its GatewayError's display
// text. Every command is declared once, with its argument record, its result type and its
// documentation; that one declaration gives both the command-table entry and the catalogue entry
// the interface's bindings are generated from.

#include "platform/shell/commands.hpp"

#include <string>
#include <vector>

namespace orvia::gateway {

struct ArgumentSignature {
    std::string key;   // the wire key
    std::string type;  // "string"
    bool operator==(const ArgumentSignature&) const = default;
};

struct CommandSignature {
    std::string name;
    bool asynchronous = true;
    std::vector<ArgumentSignature> arguments;  // in declaration order
    std::string result;                        // a named type, or "null"; failures are an error string
    std::string documentation;                 // empty: none
};

// A named type the commands refer to: an object with fields, or an enumeration of strings.
struct FieldSignature {
    std::string key;
    std::string type;  // "u16", "string | null", or a named type
    bool operator==(const FieldSignature&) const = default;
};
struct NamedType {
    std::string name;
    std::vector<FieldSignature> fields;  // objects: every field required, in serialisation order
    std::vector<std::string> variants;   // enumerations: the wire strings in order
    std::string documentation;
};

// In command-table order.
std::vector<CommandSignature> command_catalogue();
// "GatewayInfo", "GatewayStatus", "WorkspaceApplyResult", "WorkspaceClearResult".
std::vector<NamedType> type_catalogue();

shell::CommandTable command_table();

}  // namespace orvia::gateway
