#pragma once
// The answer of a command this platform does not provide.

#include <string>
#include <string_view>

#include "platform/shell/commands.hpp"

namespace orvia::shell::stock {

// "<set>|<command> is not supported on this platform"
std::string unsupported_text(std::string_view plugin, std::string_view command);
CommandEntry unsupported_command(std::string plugin, std::string command);

}  // namespace orvia::shell::stock
