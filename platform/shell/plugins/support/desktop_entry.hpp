#pragma once
// Writing freedesktop.org desktop entries (autostart and URL-scheme handler files).

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/result.hpp"

namespace orvia::shell::stock {

// The Exec= value for a command line: each argument quoted where it needs it, "%" doubled,
// and the value escaped as a desktop-entry string. `field_code` (such as "%u") is appended as is.
// Arguments with control characters cannot be written and are refused.
Result<std::string> desktop_exec_line(const std::vector<std::string>& argv, const std::string& field_code = {});

// A plain string value (Name=...): control characters refused, backslash escaped.
Result<std::string> desktop_string_value(const std::string& text);

}  // namespace orvia::shell::stock
