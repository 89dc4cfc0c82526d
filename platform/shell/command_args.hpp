#pragma once
// Reading one key of a command's argument object by hand, for the commands that take their
// arguments without a declared record (the event plugin, the stock plugins). The texts name
// the command and the key, as the shared reader's do (platform/json/args.hpp).

#include "platform/base/result.hpp"
#include "platform/shell/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvia::shell {

// How a key given as null counts: as an absent key, or as a value of the wrong type (the
// event plugin's commands answer "expected ..." for it).
enum class NullArgument { Absent, WrongType };

Result<std::string> string_arg(const CommandCall& call, std::string_view key,
                               NullArgument null = NullArgument::Absent);
Result<std::optional<std::string>> optional_string_arg(const CommandCall& call, std::string_view key);
Result<nlohmann::json> json_arg(const CommandCall& call, std::string_view key);
// Not negative: numbers written by a program arrive signed, parsed ones unsigned.
Result<std::uint64_t> unsigned_arg(const CommandCall& call, std::string_view key,
                                   NullArgument null = NullArgument::Absent);
Result<std::optional<std::uint64_t>> optional_unsigned_arg(const CommandCall& call, std::string_view key);
Result<std::optional<std::int64_t>> optional_integer_arg(const CommandCall& call, std::string_view key);

}  // namespace orvia::shell
