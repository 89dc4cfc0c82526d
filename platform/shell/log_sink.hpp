#pragma once
// Where the stock plugins' log lines go. The shell has no logger of its own: the application
// gives each plugin a sink (its own logger behind it), a test one that keeps the lines.
//
//   store::init({.log = [](LogLevel, std::string_view target, std::string_view line) { ... }});

#include <functional>
#include <string_view>

namespace orvia::shell {

enum class LogLevel { info, warning, error };

// One finished line; `target` names the plugin that raised it ("deep_link", "store").
using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view line)>;

// A plugin built without a sink logs nothing.
inline void log_line(const LogSink& sink, LogLevel level, std::string_view target, std::string_view line) {
    if (sink) sink(level, target, line);
}

}  // namespace orvia::shell
