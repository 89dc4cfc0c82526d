#pragma once
// The application core: the process entry's main, the run routine that registers the plugins
// in their fixed order, installs the builder hooks and builds the application from its
// context, and two operations several start-up paths share.

#include "context/app_context.hpp"
#include "platform/base/result.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/plugins/deep-link/lib.hpp"
#include "platform/shell/plugins/single-instance/lib.hpp"
#include "platform/url/url.hpp"
#include "src/command_line.hpp"
#include "src/log_folder.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace orvia_lib {

using namespace orvia;

// The context the shell was built from, for the start-up hook; filled once it is built.
struct ContextHolder {
    std::shared_ptr<const context::AppContext> context;
    bool automation = false;  // started with the automation switch
    // Chosen and checked by the run routine before the application is built.
    std::optional<LogFolder> log_folder;
};

// What differs between the real process and an in-process test of the run routine.
struct PluginOptions {
    shell::single_instance::Options single_instance;
    shell::deep_link::Options deep_link;
};

struct PluginEntry {
    std::string_view name;
    std::function<std::unique_ptr<shell::Plugin>(const PluginOptions&)> make;
};

// The 23 plugins, in registration order, with the arguments the application gives them.
const std::vector<PluginEntry>& plugin_table();

// Registers every plugin of the table, in order.
void register_plugins(shell::Builder& builder, const PluginOptions& options);
// The five builder hooks.
void install_hooks(shell::Builder& builder, std::shared_ptr<ContextHolder> holder);

// Builds the context on a thread of its own with an 8 MiB stack; failures are fatal.
std::shared_ptr<const context::AppContext> build_context_on_own_thread();
// What the shell is built from: the context, the per-user folders of `paths`, and the asset
// protocol's refusals going to the log.
Result<shell::ShellContext> shell_context_for(std::shared_ptr<const context::AppContext> context,
                                              const shell::PathResolver& paths);

// What the process's command line gives the plugins: its arguments without the automation
// switch, and in automation mode a launch that never hands over to a running instance.
PluginOptions plugin_options(const CommandLine& line);

// A start-up step that failed for a reason outside the program (the display, the data or log
// folder, the instance folder): "orvia: <message>" on standard error and status 1.
[[noreturn]] void startup_failure(std::string_view message);

// Builds the runtime, hands it to the shell and runs the application on it. Never returns.
[[noreturn]] void main(CommandLine line);

// Shows the main window; logs "Failed to show main window" with the trigger on failure.
Result<void> reveal_main_window(const shell::AppHandle& app, std::string_view trigger);
// The webview a WebDriver session drives: the main window's, shown first (trigger "automation").
Result<std::string> automation_webview(shell::AppHandle& app);
void handle_deep_link_url(const shell::AppHandle& app, const url::Url& url);

}  // namespace orvia_lib
