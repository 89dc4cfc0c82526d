#pragma once
// The "single-instance" plugin. Registered first: its setup step claims the instance channel,
// and a second launch hands its arguments and working folder to the running instance and ends
// there, before any other plugin is set up. The running instance gets the second launch as a
// SecondLaunchEvent (the deep-link plugin reads URLs from it) and then, on the main thread,
// the callback.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/shell/log_sink.hpp"
#include "platform/shell/plugin.hpp"
#include "platform/shell/plugins/single-instance/channel.hpp"

namespace orvia::shell::single_instance {

using SecondInstanceCallback = std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)>;

struct Options {
    // Default: instance_places(<identifier>).
    std::optional<InstancePlaces> folder;
    // Default: this process's arguments and working folder.
    std::optional<Launch> self;
    // What a handed-over launch does; default: flush and end the process with status 0.
    std::function<void()> after_hand_over;
    // When set, a launch that finds an instance running hands nothing over and calls this
    // instead (a launch that must be an instance of its own; it ends the process).
    std::function<void()> instead_of_hand_over;
    // A claim the caller made before the build (it handed over itself when it lost), so that a
    // second launch ends before anything needs a display. Taken at setup when it holds one.
    std::shared_ptr<std::optional<PrimaryClaim>> claimed;
    LogSink log;
};

std::unique_ptr<Plugin> init(SecondInstanceCallback callback, Options options = {});

// Lets a launch that starts from now on become the primary (used before a restart).
void release(const AppHandle& app);

}  // namespace orvia::shell::single_instance
