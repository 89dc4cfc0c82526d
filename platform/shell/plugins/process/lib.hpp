#pragma once
// The "process" plugin. exit {code?} ends the application with the code (0 when absent);
// restart ends it with RESTART_EXIT_CODE and, once the final exit has run, starts this program
// again with the same arguments.

#include <cstdint>
#include <limits>
#include <memory>

#include "platform/shell/app.hpp"
#include "platform/shell/log_sink.hpp"
#include "platform/shell/plugin.hpp"

namespace orvia::shell::process {

inline constexpr std::int32_t RESTART_EXIT_CODE = std::numeric_limits<std::int32_t>::max();

std::unique_ptr<Plugin> init(LogSink log = {});

void restart(const AppHandle& app);

}  // namespace orvia::shell::process
