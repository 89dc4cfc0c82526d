#pragma once
// The "window-state" plugin: window sizes, positions and flags in ".window-state.json" in the
// configuration folder. A window's saved state is applied when its first page starts loading
// (all flags but visibility, which belongs to whoever shows the window), its state is taken
// when it is asked to close and at an exit request, and the file is written at exit.
// Commands: filename -> text; save_window_state {flags} -> null; restore_state {label, flags} -> null.
// The maximised and full-screen flags are the states the window manager reports; restoring
// asks it for them after the size and position, so that leaving them returns to that frame.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/shell/app.hpp"
#include "platform/shell/log_sink.hpp"
#include "platform/shell/plugin.hpp"
#include "platform/shell/plugins/window-state/state_file.hpp"

namespace orvia::shell::window_state {

struct Options {
    uint32_t flags = ALL;
    std::string file_name = std::string(DEFAULT_FILE_NAME);
    LogSink log;
};

std::unique_ptr<Plugin> init(Options options = {});

// The configured file name (".window-state.json").
Result<std::string> filename(const AppHandle& app);
[[nodiscard]] Result<void> save_window_state(const AppHandle& app, uint32_t flags);
[[nodiscard]] Result<void> restore_state(const AppHandle& app, const std::string& label, uint32_t flags);

}  // namespace orvia::shell::window_state
