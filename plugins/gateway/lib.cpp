/*
 * Assembles the gateway plugin and starts its background work. Setup prepares the agent home,
 * creates the GatewayManager and hands it to the application as managed state, then spawns the
 * early start and the supervisor and subscribes to the exit request. A failure to prepare the home
 * or to subscribe is logged, and setup still succeeds.
 */
#include "plugins/gateway/lib.hpp"

#include "plugins/gateway/commands.hpp"
#include "plugins/gateway/exit.hpp"
#include "plugins/gateway/home.hpp"
#include "plugins/gateway/manager.hpp"
#include "plugins/gateway/supervisor.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/process/env_lock.hpp"

namespace orvia::gateway {

// One flag for the whole process. The manager reads it again after its waits, because an exit can
// begin while a start is suspended.
std::atomic<bool> EXIT_IN_PROGRESS{false};

shell::asio::awaitable<void> early_start_task(std::shared_ptr<GatewayManager> manager) {
    ORVIA_INFO("gateway", "[Gateway] Early agent startup task started");
    auto started = co_await manager->start();
    if (started) co_return;
    if (EXIT_IN_PROGRESS.load())
        ORVIA_INFO("gateway", "[Gateway] Early agent startup ended while app exit is in progress: {}",
                   started.error().display());
    else
        ORVIA_WARN("gateway", "[Gateway] Early agent startup failed: {}", started.error().display());
}

namespace {

// The first port the agent is started on: ORVIA_AGENT_PORT when it holds a port number (so that
// development runs and tests never meet another instance's agent), else 51834.
GatewayOptions default_options() {
    GatewayOptions options;
    const auto text = process::get_env(AGENT_PORT_ENV);
    if (!text || text->empty()) return options;
    unsigned long value = 0;
    // At most five digits, so stoul cannot overflow. "70000" passes here and is refused by the
    // range test below; "+80" already fails on its sign.
    const bool digits = text->size() <= 5 && text->find_first_not_of("0123456789") == std::string::npos;
    if (digits) value = std::stoul(*text);
    if (!digits || value == 0 || value > 65535) {
        ORVIA_WARN("gateway", "[Gateway] Ignoring {}: not a port number: {}", AGENT_PORT_ENV, *text);
        return options;
    }
    options.initial_port = static_cast<std::uint16_t>(value);
    return options;
}

Result<void> setup_gateway(shell::AppHandle& app) {
    // Finishes before the start task is spawned, so no launch from here can run ahead of the
    // folders and the mirrored configuration.
    if (auto provisioned = init_home_dir(app.path()); !provisioned)
        ORVIA_ERROR("gateway", "[Gateway] Failed to initialize the gateway home directory: {}",
                    provisioned.error().display());
    // Options managed beforehand win outright: ORVIA_AGENT_PORT is then not even read.
    auto options = app.try_state<GatewayOptions>();
    auto manager = std::make_shared<GatewayManager>(app, options ? *options : default_options());
    static_cast<void>(app.manage(manager));  // setup runs once: the first manager stays
    // The coroutine takes the shared pointer by value, so the manager stays alive while the task
    // is suspended.
    app.runtime().spawn([manager]() { return early_start_task(manager); });
    app.runtime().spawn([app]() { return agent_supervisor_task(app); });
    auto listening = app.listen(shell::APP_REQUEST_EXIT_EVENT, [app](const shell::Event&) { on_app_request_exit(app); });
    if (!listening)
        ORVIA_WARN("gateway", "[Gateway] Failed to listen for {}: {}", shell::APP_REQUEST_EXIT_EVENT,
                   listening.error().message);
    ORVIA_INFO("gateway", "[Gateway] Gateway plugin initialized");
    return {};
}

}  // namespace

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder(std::string(PLUGIN_NAME))
        .setup(setup_gateway)
        .commands(command_table())
        .on_drop([](shell::AppHandle& app) { on_plugin_drop(app); })
        .build();
}

}  // namespace orvia::gateway
