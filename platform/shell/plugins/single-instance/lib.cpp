/*
 * Decides during plugin setup whether this process carries on as the running instance, and keeps
 * the listener that serves later launches. setup gets its claim from one of three sources, tried
 * in a fixed order, and only a process that holds a claim reaches Listener::start. The listener is
 * then kept in the app's managed state, where the exit event, the drop hook and release() look it
 * up by type and do nothing when setup never stored it.
 */
#include "platform/shell/plugins/single-instance/lib.hpp"

#include <unistd.h>

#include <cstdio>
#include <fmt/format.h>

#include "platform/shell/plugins/support/own_process.hpp"

namespace orvia::shell::single_instance {
namespace {

struct ListenerState {
    std::shared_ptr<Listener> listener;
};

Result<void> setup(AppHandle& app, const SecondInstanceCallback& callback, const Options& options) {
    const InstancePlaces folder =
        options.folder ? *options.folder : ORVIA_TRY(instance_places(app.context().identifier));
    const Launch self = options.self ? *options.self : Launch{stock::own_arguments(), stock::current_folder()};
    std::optional<PrimaryClaim> claim;
    if (options.claimed && *options.claimed) {
        claim.emplace(std::move(**options.claimed));
        // A moved-from claim would still count as a value in the caller's shared optional, so it
        // is emptied here.
        options.claimed->reset();
    } else if (options.instead_of_hand_over) {
        auto claimed = try_claim(folder);
        if (!claimed) return fail(fmt::format("single instance: {}", claimed.error().message));
        if (!*claimed) {
            options.instead_of_hand_over();
            return fail("single instance: another instance is running");
        }
        claim.emplace(std::move(**claimed));
    } else {
        auto outcome = claim_or_forward(folder, self);
        if (!outcome) return fail(fmt::format("single instance: {}", outcome.error().message));
        if (std::holds_alternative<ForwardedToPrimary>(*outcome)) {
            // With this hook set, setup succeeds without storing a ListenerState, so a later
            // release or stop finds nothing to act on.
            if (options.after_hand_over) return options.after_hand_over(), Result<void>{};
            // _exit does not flush stdio buffers, so pending output has to be written out first.
            std::fflush(nullptr);
            ::_exit(0);
        }
        claim.emplace(std::move(std::get<PrimaryClaim>(*outcome)));
    }
    auto on_launch = [app, callback](Launch launch) {
        // The event has to go out before the lambda below moves the arguments out of launch.
        app.notify_second_launch(launch.args, launch.cwd);
        if (!callback) return;
        (void)app.run_on_main_thread([app, callback, launch = std::move(launch)]() mutable {
            AppHandle handle = app;
            callback(handle, std::move(launch.args), std::move(launch.cwd));
        });
    };
    auto warn = [log = options.log](const std::string& line) { log_line(log, LogLevel::warning, "single_instance", line); };
    auto state = std::make_shared<ListenerState>();
    state->listener = Listener::start(app.runtime().executor(), std::move(*claim),
                                      std::move(on_launch), std::move(warn));
    app.manage(state);
    return {};
}

}  // namespace

std::unique_ptr<Plugin> init(SecondInstanceCallback callback, Options options) {
    return PluginBuilder("single-instance")
        .setup([callback = std::move(callback), options = std::move(options)](AppHandle& app) {
            return setup(app, callback, options);
        })
        .on_run_event([](AppHandle& app, const RunEvent& event) {
            // A launch during the final exit (a restart among them) becomes the next primary.
            if (std::holds_alternative<ExitEvent>(event)) release(app);
        })
        .on_drop([](AppHandle& app) {
            if (auto state = app.try_state<ListenerState>()) state->listener->stop();
        })
        .build();
}

void release(const AppHandle& app) {
    if (auto state = app.try_state<ListenerState>()) state->listener->release();
}

}  // namespace orvia::shell::single_instance
