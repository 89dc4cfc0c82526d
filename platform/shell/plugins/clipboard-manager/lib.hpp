#pragma once
// The "clipboard-manager" plugin. The shell has no clipboard of its own yet: every command
// (clear, read_image, read_text, write_html, write_image, write_text) answers that it is not
// supported on this platform.

#include <memory>

#include "platform/shell/plugin.hpp"

namespace orvia::shell::clipboard_manager {

std::unique_ptr<Plugin> init();

}  // namespace orvia::shell::clipboard_manager
