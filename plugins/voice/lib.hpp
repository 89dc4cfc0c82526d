#pragma once
// The "voice" plugin: recordings of the microphone, the system audio or both, dictation sent to
// a transcription service, and the capture permissions. Its commands, their catalogue for the
// interface's bindings, and its managed VoiceState. Events: events.hpp; errors: errors.hpp.
//
//   builder.plugin(orvia::voice::init());
//   // interface: invoke("plugin:voice|start_recording", {outputDir, captureMic, captureSystem})

#include "platform/shell/plugin.hpp"
#include "plugins/voice/workers.hpp"

#include <memory>
#include <span>
#include <string_view>

namespace orvia::voice {

inline constexpr const char* PLUGIN_NAME = "voice";

// The product's settings: the build's sound settings program (pavucontrol unless the build
// says otherwise) and the product's timings.
VoiceSettings default_settings();

std::unique_ptr<shell::Plugin> init();
std::unique_ptr<shell::Plugin> init(VoiceSettings settings);

// One command as the interface's generated bindings declare it.
struct CommandArgument {
    std::string_view key;
    std::string_view type;
};
struct CommandSignature {
    std::string_view name;
    bool asynchronous;
    std::span<const CommandArgument> arguments;
    std::string_view result_type;
    std::string_view documentation;  // empty for all but one
};
// The record types the commands take and return.
struct PayloadField {
    std::string_view key;
    std::string_view type;  // "string | null" where a value may be null
    bool optional;          // may be left out
};
struct PayloadType {
    std::string_view name;
    std::span<const PayloadField> fields;
    std::string_view documentation;
};

// In command-table order; built into the plugin, never written out at run time.
std::span<const CommandSignature> command_catalogue();
std::span<const PayloadType> payload_catalogue();

}  // namespace orvia::voice
