#pragma once
// The voice plugin's command bodies and their table (commands.cpp; lib.hpp gives command_set()).
// Every body that waits (a worker's start-up value or reply, the sound server) does so on the
// runtime's blocking pool, never on a worker or the main thread.

#include "platform/shell/app.hpp"
#include "platform/shell/plugins/opener/opener.hpp"
#include "plugins/voice/workers.hpp"

namespace orvia::voice {

// The plugin's own managed state beside VoiceState: its settings and the opener of the
// sound settings program.
struct VoicePlugin {
    VoiceSettings settings;
    shell::opener::Opener opener;
};

}  // namespace orvia::voice
