#pragma once
// The plugin "windows": its 19 commands, its four typed events and its setup step (an empty
// window state map and the window requests it uses). `extras` are the window requests the shell
// does not offer itself; without them the plugin uses what the shell has (ShellExtras).

#include "platform/shell/app.hpp"
#include "plugins/windows/catalogue.hpp"

#include <memory>

namespace orvia::windows {

std::unique_ptr<shell::Plugin> init();
std::unique_ptr<shell::Plugin> init(std::shared_ptr<WindowExtras> extras);

}  // namespace orvia::windows
