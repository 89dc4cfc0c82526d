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

// A whole entry of Type=Application named `name` that starts `argv` (then `field_code`), not in a
// terminal, followed by `extra_lines` ("Key=value", written as given).
Result<std::string> desktop_application_entry(const std::string& name, const std::vector<std::string>& argv,
                                              const std::string& field_code,
                                              const std::vector<std::string>& extra_lines);

}  // namespace orvia::shell::stock
