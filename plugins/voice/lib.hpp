#pragma once
// The "voice" plugin: recordings of the microphone, the system audio or both, dictation sent to
// a transcription service, and the capture permissions. Its commands, their catalogue for the
// interface's bindings, and its managed VoiceState. Events: events.hpp; errors: errors.hpp.
//
//   builder.plugin(orvia::voice::init());
//   // interface: invoke("plugin:voice|start_recording", {outputDir, captureMic, captureSystem})

#include "platform/shell/command_set.hpp"
#include "platform/shell/plugin.hpp"
#include "plugins/voice/workers.hpp"

#include <memory>

namespace orvia::voice {

inline constexpr const char* PLUGIN_NAME = "voice";

// The product's settings: the build's sound settings program (pavucontrol unless the build
// says otherwise) and the product's timings.
VoiceSettings default_settings();

std::unique_ptr<shell::Plugin> init();
std::unique_ptr<shell::Plugin> init(VoiceSettings settings);

// The commands in table order (each declared once, in commands.cpp), the named types they take
// and answer, and the seven events with their payloads; the interface's bindings come from it.
const shell::CommandSet& command_set();
inline const shell::PluginCatalogue& catalogue() { return command_set().catalogue(); }

}  // namespace orvia::voice
