#pragma once
// The voice plugin's command bodies. Every body that waits (a worker's start-up value or reply,
// the sound server) does so on the runtime's blocking pool, never on a worker or the main
// thread.

#include "platform/shell/app.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/plugins/opener/opener.hpp"
#include "plugins/voice/workers.hpp"

namespace orvia::voice {

// The plugin's own managed state beside VoiceState: its settings and the opener of the
// sound settings program.
struct VoicePlugin {
    VoiceSettings settings;
    shell::opener::Opener opener;
};

Result<shell::JsonValue> is_macos(shell::AppHandle& app, const shell::CommandCall& call);

#define ORVIA_VOICE_ASYNC(name) shell::asio::awaitable<Result<shell::JsonValue>> name(shell::AppHandle app, shell::CommandCall call)
ORVIA_VOICE_ASYNC(supports_system_audio_capture_command);
ORVIA_VOICE_ASYNC(check_microphone_permission);
ORVIA_VOICE_ASYNC(request_microphone_permission);
ORVIA_VOICE_ASYNC(open_microphone_settings);
ORVIA_VOICE_ASYNC(check_audio_capture_permission_command);
ORVIA_VOICE_ASYNC(open_audio_capture_settings);
ORVIA_VOICE_ASYNC(get_recording_status);
ORVIA_VOICE_ASYNC(start_recording);
ORVIA_VOICE_ASYNC(stop_recording);
ORVIA_VOICE_ASYNC(cancel_recording);
ORVIA_VOICE_ASYNC(get_transcription_status);
ORVIA_VOICE_ASYNC(start_transcription);
ORVIA_VOICE_ASYNC(stop_transcription);
ORVIA_VOICE_ASYNC(cancel_transcription);
#undef ORVIA_VOICE_ASYNC

}  // namespace orvia::voice
