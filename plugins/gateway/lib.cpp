#include "plugins/gateway/lib.hpp"

#include "plugins/gateway/commands.hpp"
#include "plugins/gateway/manager.hpp"

#include "libs/log-setup/log.hpp"

namespace orvia::gateway {

std::atomic<bool> EXIT_IN_PROGRESS{false};
std::chrono::milliseconds shutdown_watchdog_delay{5000};

namespace {

shell::asio::awaitable<void> shutdown_task(shell::AppHandle app) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto delay = shutdown_watchdog_delay;
    auto watchdog = [app, finished, delay]() -> shell::asio::awaitable<void> {
        co_await shell::sleep_for(delay);
        if (finished->load()) co_return;
        ORVIA_WARN("gateway", "[Gateway] Agent shutdown is still blocked after {} ms; forcing app exit",
                   delay.count());
        app.exit(0);
    };
    app.runtime().spawn(std::move(watchdog));
    if (auto manager = app.try_state<GatewayManager>()) co_await manager->stop();
    finished->store(true);
    app.exit(0);
    co_return;
}

}  // namespace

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

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder("gateway")
        .setup([](shell::AppHandle& app) -> Result<void> {
            auto options = app.try_state<GatewayOptions>();
            auto manager = std::make_shared<GatewayManager>(app, options ? *options : GatewayOptions{});
            app.manage(manager);
            app.runtime().spawn([manager]() { return early_start_task(manager); });
            auto listening = app.listen(REQUEST_EXIT_EVENT, [app](const shell::Event&) { on_app_request_exit(app); });
            if (!listening) return fail(listening.error());
            return {};
        })
        .commands(command_table())
        .build();
}

bool shutdown_gateway(const shell::AppHandle& app) {
    if (EXIT_IN_PROGRESS.exchange(true)) {
        ORVIA_INFO("gateway", "[Gateway] Shutdown is already in progress; current exit request will continue");
        return false;
    }
    ORVIA_INFO("gateway", "[Gateway] Starting agent shutdown before app exit: gateway_state_available={}",
               app.try_state<GatewayManager>() != nullptr);
    if (auto emitted = app.emit(EXIT_STARTED_EVENT, nullptr); !emitted)
        ORVIA_WARN("gateway", "[Gateway] Failed to emit app-exit-started: {}", emitted.error().message);
    app.runtime().spawn([app]() { return shutdown_task(app); });
    return true;
}

void cleanup_gateway_on_exit(const shell::AppHandle& app) {
    EXIT_IN_PROGRESS.store(true);
    auto manager = app.try_state<GatewayManager>();
    if (!manager) {
        ORVIA_INFO("gateway", "[Gateway] Gateway state is unavailable during app exit; no agent cleanup is needed");
        return;
    }
    ORVIA_INFO("gateway", "[Gateway] Running final agent cleanup during app exit with synchronous best-effort HTTP exit");
    // Never waits: the record is only tried.
    if (auto handle = manager->process().try_current_handle()) terminate_tracked_process(*handle, "final-cleanup");
}

void on_app_request_exit(const shell::AppHandle& app) {
    ORVIA_INFO("gateway", "[Gateway] Received the app-request-exit event from the tray");
    static_cast<void>(shutdown_gateway(app));
}

}  // namespace orvia::gateway
