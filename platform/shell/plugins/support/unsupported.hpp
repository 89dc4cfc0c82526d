#pragma once
// Reading a command's argument object, with error texts that name the command and the key (the
// shell core's readers, platform/shell/command_args.hpp), and the answer of a command this
// platform does not provide.

#include <string>
#include <string_view>

#include "platform/shell/command_args.hpp"
#include "platform/shell/commands.hpp"

namespace orvia::shell::stock {

using shell::json_arg;
using shell::optional_integer_arg;
using shell::optional_string_arg;
using shell::optional_unsigned_arg;
using shell::string_arg;
using shell::unsigned_arg;

// "<set>|<command> is not supported on this platform"
std::string unsupported_text(std::string_view plugin, std::string_view command);
CommandEntry unsupported_command(std::string plugin, std::string command);

}  // namespace orvia::shell::stock
