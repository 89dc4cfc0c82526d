#pragma once
// Reading a command's argument object, with error texts that name the command and the key,
// and the answer of a command this platform does not provide.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/shell/commands.hpp"

namespace orvia::shell::stock {

Result<std::string> string_arg(const CommandCall& call, std::string_view key);
Result<std::optional<std::string>> optional_string_arg(const CommandCall& call, std::string_view key);
Result<nlohmann::json> json_arg(const CommandCall& call, std::string_view key);
Result<uint64_t> unsigned_arg(const CommandCall& call, std::string_view key);
Result<std::optional<uint64_t>> optional_unsigned_arg(const CommandCall& call, std::string_view key);
Result<std::optional<int64_t>> optional_integer_arg(const CommandCall& call, std::string_view key);

// "<set>|<command> is not supported on this platform"
std::string unsupported_text(std::string_view plugin, std::string_view command);
CommandEntry unsupported_command(std::string plugin, std::string command);

}  // namespace orvia::shell::stock
