#pragma once
// The "autostart" plugin: launch at login through the XDG autostart folder
// ("<config home>/autostart/<identifier>.desktop", starting this program with the extra arguments).
// Commands: enable, disable -> null; is_enabled -> bool.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/shell/command_set.hpp"
#include "platform/shell/plugin.hpp"

namespace orvia::shell::autostart {

std::unique_ptr<Plugin> init(std::vector<std::string> extra_args = {});
// Its commands, typed for the interface's bindings.
const CommandSet& command_set();

[[nodiscard]] Result<void> enable(const AppHandle& app);
// A missing autostart file is success.
[[nodiscard]] Result<void> disable(const AppHandle& app);
Result<bool> is_enabled(const AppHandle& app);
// The desktop entry that enable writes.
Result<std::filesystem::path> entry_file(const AppHandle& app);

}  // namespace orvia::shell::autostart
