#pragma once
// A plugin: a name, a setup step run while the application is built (in registration order;
// a failure is a build error), its command handler, run-event, window-event and page-load
// hooks, and an on-drop step run at the final exit.
//
//   std::unique_ptr<shell::Plugin> init() {
//       return shell::PluginBuilder("helloworld")
//           .commands({shell::sync_command("ping", ping)})
//           .build();
//   }
//
// Commands of a plugin are called as "plugin:<name>|<command>" and pass the capability check
// first. Its managed state goes through AppHandle::manage in setup.

#include "platform/base/result.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/run_event.hpp"
#include "platform/shell/window.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvia::shell {

class AppHandle;

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual const std::string& name() const = 0;
    virtual Result<void> setup(AppHandle& app) { (void)app; return {}; }
    // False: no such command (the caller gets "Command <name> not found").
    virtual bool invoke(AppHandle& app, CommandCall& call, Responder& responder) {
        (void)app, (void)call, (void)responder;
        return false;
    }
    virtual void on_run_event(AppHandle& app, const RunEvent& event) { (void)app, (void)event; }
    virtual void on_window_event(AppHandle& app, const Window& window, const WindowEvent& event) {
        (void)app, (void)window, (void)event;
    }
    virtual void on_page_load(AppHandle& app, const Webview& webview, const PageLoad& load) {
        (void)app, (void)webview, (void)load;
    }
    virtual void on_drop(AppHandle& app) { (void)app; }
    // The names its command table answers, in table order (none for a hand-written invoke
    // handler): what a test holds against the plugin's permission manifest.
    virtual std::vector<std::string> command_names() const { return {}; }
};

class PluginBuilder {
public:
    explicit PluginBuilder(std::string name);
    PluginBuilder& setup(std::function<Result<void>(AppHandle&)> step);
    PluginBuilder& invoke_handler(InvokeHandler handler);
    PluginBuilder& commands(CommandTable table);  // shorthand for invoke_handler(make_invoke_handler(table))
    PluginBuilder& on_run_event(std::function<void(AppHandle&, const RunEvent&)> hook);
    PluginBuilder& on_window_event(std::function<void(AppHandle&, const Window&, const WindowEvent&)> hook);
    PluginBuilder& on_page_load(std::function<void(AppHandle&, const Webview&, const PageLoad&)> hook);
    PluginBuilder& on_drop(std::function<void(AppHandle&)> step);
    std::unique_ptr<Plugin> build();

    struct Parts;

private:
    std::shared_ptr<Parts> m_parts;
};

}  // namespace orvia::shell
