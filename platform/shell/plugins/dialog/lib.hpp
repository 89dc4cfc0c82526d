#pragma once
// The "dialog" plugin. The shell has no native dialogs yet: message, open and save answer that
// they are not supported on this platform.

#include <memory>

#include "platform/shell/plugin.hpp"

namespace orvia::shell::dialog {

std::unique_ptr<Plugin> init();

}  // namespace orvia::shell::dialog
