#pragma once
// The "deep-link" plugin. URLs of the application's schemes ("orvia" unless the configuration's
// plugins.deep-link.desktop.schemes says otherwise) come from the first launch's arguments (once
// the loop is ready), from second launches and from the system; each batch is emitted as
// "deep-link://new-url" with a JSON array of the URL texts and becomes the current set.
// At setup the scheme handler is registered with the desktop on the blocking pool.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/shell/command_set.hpp"
#include "platform/shell/log_sink.hpp"
#include "platform/shell/plugin.hpp"

namespace orvia::shell::deep_link {

inline constexpr const char* NEW_URL_EVENT = "deep-link://new-url";

struct Options {
    bool register_with_desktop = true;
    // Default: this process's arguments.
    std::optional<std::vector<std::string>> first_launch_args;
    LogSink log;
};

std::unique_ptr<Plugin> init(Options options = {});
// Its commands and its event, typed for the interface's bindings.
const CommandSet& command_set();

// The URLs of the latest batch; none before the first.
std::optional<std::vector<std::string>> current(const AppHandle& app);

// The desktop entry that registering the schemes writes, and the folder of the desktop's
// "mimeapps.list"; fails when the plugin is not set up or the folders are not known.
Result<std::filesystem::path> handler_entry_file(const AppHandle& app);
Result<std::filesystem::path> mimeapps_folder(const AppHandle& app);

}  // namespace orvia::shell::deep_link
