#include "plugins/gateway/lib.hpp"

#include "context/commands.hpp"
#include "libs/log-setup/log.hpp"
#include "platform/shell/not_yet_available.hpp"

namespace orvia::gateway {

std::atomic<bool> EXIT_IN_PROGRESS{false};
std::chrono::milliseconds shutdown_watchdog_delay{5000};

namespace {

// The agent's state is not managed until the supervisor lands.
constexpr bool k_gateway_state_available = false;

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
    // Stopping the agent is skipped: no agent state is managed.
    finished->store(true);
    app.exit(0);
    co_return;
}

}  // namespace

std::unique_ptr<shell::Plugin> init() {
    return shell::PluginBuilder("gateway")
        .setup([](shell::AppHandle& app) -> Result<void> {
            auto listening = app.listen(REQUEST_EXIT_EVENT, [app](const shell::Event&) { on_app_request_exit(app); });
            if (!listening) return fail(listening.error());
            return {};
        })
        .commands(shell::not_yet_available_table(context::commands::gateway))
        .build();
}

bool shutdown_gateway(const shell::AppHandle& app) {
    if (EXIT_IN_PROGRESS.exchange(true)) {
        ORVIA_INFO("gateway", "[Gateway] Shutdown is already in progress; current exit request will continue");
        return false;
    }
    ORVIA_INFO("gateway", "[Gateway] Starting agent shutdown before app exit: gateway_state_available={}",
               k_gateway_state_available);
    if (auto emitted = app.emit(EXIT_STARTED_EVENT, nullptr); !emitted)
        ORVIA_WARN("gateway", "[Gateway] Failed to emit app-exit-started: {}", emitted.error().message);
    app.runtime().spawn([app]() { return shutdown_task(app); });
    return true;
}

void cleanup_gateway_on_exit(const shell::AppHandle& app) {
    (void)app;
    EXIT_IN_PROGRESS.store(true);
    ORVIA_INFO("gateway", "[Gateway] Gateway state is unavailable during app exit; no agent cleanup is needed");
}

void on_app_request_exit(const shell::AppHandle& app) {
    ORVIA_INFO("gateway", "[Gateway] Received the app-request-exit event from the tray");
    static_cast<void>(shutdown_gateway(app));
}

}  // namespace orvia::gateway
