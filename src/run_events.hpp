#pragma once
// Run events, window events and second launches: the ordered exit with the gateway, reopening,
// closed module windows.

#include "platform/shell/app.hpp"

#include <string>
#include <vector>

namespace orvia_lib {

using namespace orvia;

inline constexpr const char* MODULE_WINDOW_CLOSED_EVENT = "tessary-module-window-closed";

void handle_run_event(shell::AppHandle& app, const shell::RunEvent& event);
void on_app_window_event(shell::AppHandle& app, const shell::Window& window, const shell::WindowEvent& event);
void on_secondary_instance(shell::AppHandle& app, std::vector<std::string> args, std::string cwd);
void stop_prevent_sleep_on_exit(const shell::AppHandle& app);

}  // namespace orvia_lib
