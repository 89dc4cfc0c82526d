#pragma once
// Argument objects arrive as nlohmann::json. What the shell sends out (command results, event
// payloads) is ordered_json, so records keep the key order they were written in.

#include <nlohmann/json.hpp>

namespace orvia::shell {
using JsonValue = nlohmann::ordered_json;
}  // namespace orvia::shell
