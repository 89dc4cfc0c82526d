#pragma once
// The "windows" command set: 19 commands, each reading "window" (and at most one further
// argument), running one window operation and answering JSON or the error's display text.

#include "platform/shell/commands.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvia::windows {

// One command as the interface's bindings describe it: its arguments (key, type) and its
// result type (none: null).
struct CommandSignature {
    std::string name;
    std::vector<std::pair<std::string, std::string>> args;
    const char* result = nullptr;
};

// In declared order, the arguments as the command table's records declare them.
std::vector<CommandSignature> command_signatures();

// The command table; each body runs as its own task on the runtime.
shell::CommandTable command_table();

}  // namespace orvia::windows
