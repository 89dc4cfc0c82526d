#pragma once
// The "voice" plugin: its constructor, its command set (bodies still to come) and its managed
// VoiceState. Events: events.hpp; errors: errors.hpp.

#include "platform/shell/plugin.hpp"

#include <memory>

namespace orvia::voice {

inline constexpr const char* PLUGIN_NAME = "voice";

std::unique_ptr<shell::Plugin> init();

}  // namespace orvia::voice
